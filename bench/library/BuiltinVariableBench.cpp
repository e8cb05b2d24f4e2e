// An instance's x and y read and written through the built-in variable rows,
// 10^6 turns of self.x = self.x + 1; self.y = self.y + 1, in one run against
// two peers doing the same work:
//  - "xy_rows_vs_lua": a Lua 5.4 table's fields x and y (goal: at or below 1);
//  - "xy_rows_vs_plain": the same instance's own variables px and py, so the
//    ratio is what going through the rows costs over a plain variable.
// Our side is kasm run through ExecuteCode with a world instance as self,
// over the table InitBuiltinVariables builds with the world's rows installed
// (as the runner's start-up does).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "Kasm.h"
#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Instance.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "world/Instance_Class.h"

namespace {

// Each Run executes this many turns, and each turn adds 1 to both variables.
constexpr int kTurns = 1000000;

// One in-memory CODE chunk (newer layout) with its code entries.
class Image {
public:
    // Each definition is assembled into the one program_, and its code is copied out after each
    // assembly. Any assembly error prints every error with the definition's name and line, then
    // aborts. Names are resolved through Variable_FindOrAdd while assembling, so Build must run
    // after Init has installed the rows.
    void Build(const std::vector<std::pair<const char*, std::string>>& defs)
    {
        KasmHooks hooks;
        hooks.variableId = [](const char* name) { return Variable_FindOrAdd(name); };
        std::vector<std::vector<uint8_t>> codes;
        for (const auto& [name, text] : defs) {
            std::vector<KasmError> errors;
            if (!Kasm_Assemble(text, program_, errors, &hooks)) {
                for (const KasmError& e : errors)
                    fprintf(stderr, "%s line %d: %s\n", name, e.line, e.message.c_str());
                abort();
            }
            codes.push_back(program_.code);
        }
        // The layout is 8 zero bytes, then one 4-byte offset per definition, then one 20-byte
        // record per definition, then each name and its code. With two definitions, the table
        // spans bytes 8 to 15 and the records start at 16 and 36, so the first name starts at 56.
        bytes_.assign(8, 0);
        const size_t table = bytes_.size();
        bytes_.resize(table + 4 * defs.size());
        std::vector<size_t> records;
        for (size_t i = 0; i < defs.size(); ++i) {
            records.push_back(bytes_.size());
            Put(table + 4 * i, uint32_t(bytes_.size()));
            bytes_.resize(bytes_.size() + 20);
        }
        for (size_t i = 0; i < defs.size(); ++i) {
            const size_t name = bytes_.size();
            bytes_.insert(bytes_.end(), defs[i].first, defs[i].first + strlen(defs[i].first) + 1);
            // Names are padded to a multiple of 4 so that each code block starts aligned;
            // "xy_rows" plus its NUL fills 56 to 63, so its code starts at 64.
            while (bytes_.size() % 4 != 0)
                bytes_.push_back(0);
            const size_t code = bytes_.size();
            bytes_.insert(bytes_.end(), codes[i].begin(), codes[i].end());
            Put(records[i], uint32_t(name));
            Put(records[i] + 4, uint32_t(codes[i].size()));
            Put(records[i] + 8, 8u);  // locals
            // The code's position is stored relative to this field itself; for the first record
            // that is 64 - (16 + 12) = 36.
            Put(records[i] + 12, uint32_t(int32_t(code) - int32_t(records[i] + 12)));
            Put(records[i] + 16, 0);
        }
        // The chunk points into bytes_, so the Image must outlive every run and bytes_ must not be
        // resized after this point; offsets begins at the table that follows the 8-byte header.
        g_CodeChunk.file = bytes_.data();
        g_CodeChunk.fileSize = bytes_.size();
        g_CodeChunk.offsets = bytes_.data() + 8;
        g_CodeChunk.count = int32_t(defs.size());
        g_CodeChunk.newFormat = true;
        // There is one code entry per definition index, in the order given to Build, so Entry(0)
        // is xy_rows and Entry(1) is xy_plain.
        for (size_t i = 0; i < defs.size(); ++i)
            entries_.push_back(std::make_unique<CCode>(int32_t(i), 0));
    }
    CCode* Entry(size_t i) const { return entries_[i].get(); }
    const std::vector<std::string>& Strings() const { return program_.strings; }

private:
    // memcpy writes the value in host byte order to any offset, including one that is not 4-byte
    // aligned.
    void Put(size_t at, uint32_t v) { memcpy(bytes_.data() + at, &v, 4); }
    KasmProgram program_;
    std::vector<uint8_t> bytes_;
    std::vector<std::unique_ptr<CCode>> entries_;
};

// The loop over two variables of self; A and B are their names.
std::string Loop(const char* a, const char* b)
{
    // Both variables start at 0 and the result is A + B, so a correct run returns 2 x kTurns.
    std::string text =
        "push.i 0\nconv.i.v\npop.v.v self $A$\n"
        "push.i 0\nconv.i.v\npop.v.v self $B$\n"
        "push.i 0\nconv.i.v\npop.v.v local $i$\n"
        "loop:\n"
        "push.l.v local $i$\npush.i " + std::to_string(kTurns) + "\nset.i.v lt\nbf end\n"
        "push.v self $A$\npush.i 1\nadd.i.v\npop.v.v self $A$\n"
        "push.v self $B$\npush.i 1\nadd.i.v\npop.v.v self $B$\n"
        "push.l.v local $i$\npush.i 1\nadd.i.v\npop.v.v local $i$\n"
        "b loop\n"
        "end:\npush.v self $A$\npush.v self $B$\nadd.v.v\nret.v\n";
    // Each name is first written as "$name%" so that a later search cannot match it again; a name
    // "B", for instance, would otherwise be rewritten by the $B$ pass. The last pass turns every %
    // into $, so the template itself must contain no %.
    for (size_t at = text.find("$A$"); at != std::string::npos; at = text.find("$A$"))
        text.replace(at, 3, std::string("$") + a + "%");
    for (size_t at = text.find("$B$"); at != std::string::npos; at = text.find("$B$"))
        text.replace(at, 3, std::string("$") + b + "%");
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%'))
        text[at] = '$';
    return text;
}

struct Kiln {
    Image image;
    CInstance* self = nullptr;

    static Kiln& Get()
    {
        // Set up once on first use and never deleted, so the instance and the code image stay
        // valid across all benchmarks.
        static Kiln* kiln = [] {
            auto* k = new Kiln;
            k->Init();
            return k;
        }();
        return *kiln;
    }

    void Init()
    {
        VM_Init();
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        // The rows exist before any name is resolved, as at start-up.
        InitBuiltinVariables();
        BuiltinVariables_InstallWorld();
        Variable_InitTables(0, 256, 0);
        Variable_InstallMemberIdHooks();
        Variable_FindOrAdd("i");  // the local, first user id
        // This matches the 8 locals written into each code record.
        g_VariLocalSlotCount = 8;
        // The string hook reads the image's assembled strings and returns null for any index that
        // is negative or past the end.
        g_VMHooks.stringText = [](int32_t index) -> const char* {
            const auto& strings = Get().image.Strings();
            return index >= 0 && size_t(index) < strings.size() ? strings[size_t(index)].c_str() : nullptr;
        };
        image.Build({{"xy_rows", Loop("x", "y")}, {"xy_plain", Loop("px", "py")}});
        self = new CInstance(0, 0, 100001, -1, false);
        // Registering the instance as a GC root keeps it alive between runs.
        GC_AddRoot(self);
    }

    double Run(size_t entry)
    {
        RValue result;
        // The result starts undefined, and it is released after its value is read, so repeated
        // runs do not leak.
        SetUndefined(&result);
        ExecuteCode(image.Entry(entry), self, self, &result, nullptr, 0, nullptr);
        const double value = ValueToReal(result);
        ReleaseValue(&result);
        return value;
    }
};

// The chunk and the table are each made once and held in the registry; the chunk resets t.x and
// t.y to 0 at its start, so every run on the same table gives the same answer.
struct Lua {
    lua_State* L = luaL_newstate();
    int chunk = LUA_NOREF;
    int table = LUA_NOREF;
    Lua()
    {
        luaL_openlibs(L);
        const std::string source = "local t = ...\nt.x = 0; t.y = 0\nlocal i = 0\n"
                                   "while i < " + std::to_string(kTurns) +
                                   " do t.x = t.x + 1; t.y = t.y + 1; i = i + 1 end\n"
                                   "return t.x + t.y\n";
        if (luaL_loadstring(L, source.c_str()) != LUA_OK)
            abort();
        chunk = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_newtable(L);
        table = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    double Run()
    {
        // The chunk and then the table are pushed, so the table arrives as the chunk's "..."
        // argument; lua_pcall pops both and leaves one result, which is popped after it is read.
        lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
        lua_rawgeti(L, LUA_REGISTRYINDEX, table);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK)
            abort();
        const double value = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return value;
    }
};

Lua& LuaSide()
{
    static Lua lua;
    return lua;
}

// x and y each end at 1,000,000, giving 2,000,000, which a double holds exactly, so the comparison
// with != is exact.
constexpr double kExpected = 2.0 * kTurns;

void KilnRows(benchmark::State& state)
{
    Kiln& kiln = Kiln::Get();
    // A single untimed run checks the answer before timing, and it also warms the code up.
    if (kiln.Run(0) != kExpected) {
        state.SkipWithError("the rows' program gave a wrong answer");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(kiln.Run(0));
    state.SetItemsProcessed(state.iterations() * kTurns);
}

void KilnPlain(benchmark::State& state)
{
    Kiln& kiln = Kiln::Get();
    if (kiln.Run(1) != kExpected) {
        state.SkipWithError("the plain program gave a wrong answer");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(kiln.Run(1));
    state.SetItemsProcessed(state.iterations() * kTurns);
}

void LuaFields(benchmark::State& state)
{
    if (LuaSide().Run() != kExpected) {
        state.SkipWithError("the Lua program gave a wrong answer");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(LuaSide().Run());
    state.SetItemsProcessed(state.iterations() * kTurns);
}

} // namespace

// KilnRows is registered twice, so it is timed once beside each peer in the same run.
BENCHMARK(KilnRows)->Name("kiln:xy_rows_vs_lua")->Unit(benchmark::kMillisecond);
BENCHMARK(LuaFields)->Name("ref:xy_rows_vs_lua")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnRows)->Name("kiln:xy_rows_vs_plain")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnPlain)->Name("ref:xy_rows_vs_plain")->Unit(benchmark::kMillisecond);
