// The interpreter against Lua 5.4 (embedded, liblua5.4) on the same small
// programs, in one run:
//  - fib27: recursive fib(27), a script calling itself with its argument;
//  - int_loop: 10^7 turns of s = s + (i * 3) % 7 over two locals;
//  - string_build: 20,000 times a 100-character string built from 50
//    appends of "ab";
//  - array_fill_sum: a[i] = i for 10^6 elements, then their sum;
//  - struct_members: 10^6 turns of self.x = self.x + self.y; self.y += 1;
//  - method_calls: 10^6 calls of a struct method o.add(i) that adds its
//    argument to a member of its self;
//  - local_calls: 10^6 calls of a script f(i) with two locals of its own
//    (n = i + 1; j = n * 2; return j), summed: the call that takes a
//    locals struct.
// Our side is written in kasm the way compiled code reads (locals through
// push.l / pop to a local, arguments through the argument scope, members of
// self, a method value called through call.v) and runs through ExecuteCode;
// the Lua side is the same algorithm with the same loops (while loops, as
// our code has no counted-loop instruction). Each program's answer is
// checked on both sides once before timing.
//
// LuaJIT (the luajit command) is a second reference, run as a child process
// on the same Lua sources: "ref-luajit-joff:" with its JIT off (its
// interpreter) and "ref-luajit-jit:" with it on. The child times each run
// itself (a monotonic clock around the chunk's call, through its FFI) and
// reports it with its CPU time and the answer; the case takes that time as
// the iteration's (manual time) and counts the child's CPU time in
// "cpu_ms". Without the command both cases skip with an error.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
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
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace {

// ---- our side -------------------------------------------------------------------------------

struct EntryDef {
    const char* name;
    std::string text;
    int32_t locals;
    int32_t argCount;
};

// One in-memory CODE chunk (newer layout: 20-byte records, code after the
// names) with the code entries made from it; the string table is shared.
class Image {
public:
    void Build(const std::vector<EntryDef>& defs)
    {
        KasmHooks hooks;
        hooks.variableId = [](const char* name) { return Variable_FindOrAdd(name); };
        std::vector<std::vector<uint8_t>> codes;
        for (const EntryDef& d : defs) {
            std::vector<KasmError> errors;
            if (!Kasm_Assemble(d.text, program_, errors, &hooks)) {
                for (const KasmError& e : errors)
                    fprintf(stderr, "%s line %d: %s\n", d.name, e.line, e.message.c_str());
                abort();
            }
            codes.push_back(program_.code);
        }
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
            bytes_.insert(bytes_.end(), defs[i].name, defs[i].name + strlen(defs[i].name) + 1);
            while (bytes_.size() % 4 != 0)
                bytes_.push_back(0);
            const size_t code = bytes_.size();
            bytes_.insert(bytes_.end(), codes[i].begin(), codes[i].end());
            Put(records[i], uint32_t(name));
            Put(records[i] + 4, uint32_t(codes[i].size()));
            Put(records[i] + 8, uint32_t(defs[i].locals) | (uint32_t(defs[i].argCount) << 16));
            Put(records[i] + 12, uint32_t(int32_t(code) - int32_t(records[i] + 12)));
            Put(records[i] + 16, 0);
        }
        g_CodeChunk.file = bytes_.data();
        g_CodeChunk.fileSize = bytes_.size();
        g_CodeChunk.offsets = bytes_.data() + 8;
        g_CodeChunk.count = int32_t(defs.size());
        g_CodeChunk.newFormat = true;
        for (size_t i = 0; i < defs.size(); ++i)
            entries_.push_back(std::make_unique<CCode>(int32_t(i), 0));
    }

    CCode* Entry(size_t i) const { return entries_[i].get(); }
    size_t Count() const { return entries_.size(); }
    const std::vector<std::string>& Strings() const { return program_.strings; }

private:
    void Put(size_t at, uint32_t v) { memcpy(bytes_.data() + at, &v, 4); }

    KasmProgram program_;
    std::vector<uint8_t> bytes_;
    std::vector<std::unique_ptr<CCode>> entries_;
};

// The programs. Entry 0 of each group is the main program; a script call
// "call.i 100000+k" enters entry k of the whole image.
constexpr int kFibN = 27;
constexpr int kLoopN = 10000000;
constexpr int kStringOuter = 20000;
constexpr int kStringInner = 50;
constexpr int kArrayN = 1000000;
constexpr int kStructN = 1000000;
constexpr int kMethodN = 1000000;
constexpr int kLocalCallN = 1000000;

std::string Replace(std::string text, const char* key, int value)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, strlen(key), std::to_string(value));
    return text;
}

const char* const kFibMain = "push.i 27\nconv.i.v\ncall.i 100001 1\nret.v\n";
// fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2); argument 0 through the
// argument scope (-13).
const char* const kFib =
    "push.v -13 $#0$\npush.i 2\nset.i.v lt\nbf rec\n"
    "push.v -13 $#0$\nret.v\n"
    "rec:\n"
    "push.v -13 $#0$\npush.i 1\nsub.i.v\ncall.i 100001 1\n"
    "push.v -13 $#0$\npush.i 2\nsub.i.v\ncall.i 100001 1\n"
    "add.v.v\nret.v\n";

const char* const kIntLoop =
    "push.i 0\nconv.i.v\npop.v.v local $i$\n"
    "push.i 0\nconv.i.v\npop.v.v local $s$\n"
    "loop:\n"
    "push.l.v local $i$\npush.i %N%\nset.i.v lt\nbf end\n"
    "push.l.v local $s$\npush.l.v local $i$\npush.i 3\nmul.i.v\npush.i 7\nmod.i.v\nadd.v.v\npop.v.v local $s$\n"
    "push.l.v local $i$\npush.i 1\nadd.i.v\npop.v.v local $i$\n"
    "b loop\n"
    "end:\npush.l.v local $s$\nret.v\n";

const char* const kStringBuild =
    "push.i 0\nconv.i.v\npop.v.v local $n$\n"
    "push.s \"\"\nconv.s.v\npop.v.v local $s$\n"
    "outer:\n"
    "push.l.v local $n$\npush.i %OUTER%\nset.i.v lt\nbf end\n"
    "push.s \"\"\nconv.s.v\npop.v.v local $s$\n"
    "push.i 0\nconv.i.v\npop.v.v local $j$\n"
    "inner:\n"
    "push.l.v local $j$\npush.i %INNER%\nset.i.v lt\nbf next\n"
    "push.l.v local $s$\npush.s \"ab\"\nadd.s.v\npop.v.v local $s$\n"
    "push.l.v local $j$\npush.i 1\nadd.i.v\npop.v.v local $j$\n"
    "b inner\n"
    "next:\n"
    "push.l.v local $n$\npush.i 1\nadd.i.v\npop.v.v local $n$\n"
    "b outer\n"
    "end:\npush.l.v local $s$\nret.v\n";

// a[i] = i, then the sum; the array is a local (instance -7 on the stack).
const char* const kArrayFillSum =
    "push.i 0\nconv.i.v\npop.v.v local $i$\n"
    "fill:\n"
    "push.l.v local $i$\npush.i %N%\nset.i.v lt\nbf summing\n"
    "push.l.v local $i$\npush.i -7\npush.l.v local $i$\nconv.v.i\npop.v.v stack $arr$[]\n"
    "push.l.v local $i$\npush.i 1\nadd.i.v\npop.v.v local $i$\n"
    "b fill\n"
    "summing:\n"
    "push.i 0\nconv.i.v\npop.v.v local $i$\n"
    "push.i 0\nconv.i.v\npop.v.v local $s$\n"
    "sum:\n"
    "push.l.v local $i$\npush.i %N%\nset.i.v lt\nbf end\n"
    "push.l.v local $s$\npush.i -7\npush.l.v local $i$\nconv.v.i\npush.v stack $arr$[]\nadd.v.v\n"
    "pop.v.v local $s$\n"
    "push.l.v local $i$\npush.i 1\nadd.i.v\npop.v.v local $i$\n"
    "b sum\n"
    "end:\npush.l.v local $s$\nret.v\n";

const char* const kStructMembers =
    "push.i 0\nconv.i.v\npop.v.v self $x$\n"
    "push.i 0\nconv.i.v\npop.v.v self $y$\n"
    "push.i 0\nconv.i.v\npop.v.v local $i$\n"
    "loop:\n"
    "push.l.v local $i$\npush.i %N%\nset.i.v lt\nbf end\n"
    "push.v self $x$\npush.v self $y$\nadd.v.v\npop.v.v self $x$\n"
    "push.v self $y$\npush.i 1\nadd.i.v\npop.v.v self $y$\n"
    "push.l.v local $i$\npush.i 1\nadd.i.v\npop.v.v local $i$\n"
    "b loop\n"
    "end:\npush.v self $x$\nret.v\n";

// self.obj.add(i): the argument, the struct as the call's self, the method
// read from it (-9: the struct on the stack), then the value call.
const char* const kMethodMain =
    "push.i 0\nconv.i.v\npush.v self $obj$\npop.v.v -9 $total$\n"
    "push.i 0\nconv.i.v\npop.v.v local $i$\n"
    "loop:\n"
    "push.l.v local $i$\npush.i %N%\nset.i.v lt\nbf end\n"
    "push.l.v local $i$\npush.v self $obj$\ndup.v 0\npush.v -9 $add$\ncall.v 1\npopz.v\n"
    "push.l.v local $i$\npush.i 1\nadd.i.v\npop.v.v local $i$\n"
    "b loop\n"
    "end:\npush.v self $obj$\npush.v -9 $total$\nret.v\n";
// add(k): self.total = self.total + k
const char* const kMethodAdd = "push.v self $total$\npush.v -13 $#0$\nadd.v.v\npop.v.v self $total$\nexit.i\n";

// s = s + f(i) for i below N; f(k) keeps two locals of its own.
const char* const kLocalCallMain =
    "push.i 0\nconv.i.v\npop.v.v local $i$\n"
    "push.i 0\nconv.i.v\npop.v.v local $s$\n"
    "loop:\n"
    "push.l.v local $i$\npush.i %N%\nset.i.v lt\nbf end\n"
    "push.l.v local $i$\ncall.i 100009 1\npush.l.v local $s$\nadd.v.v\npop.v.v local $s$\n"
    "push.l.v local $i$\npush.i 1\nadd.i.v\npop.v.v local $i$\n"
    "b loop\n"
    "end:\npush.l.v local $s$\nret.v\n";
const char* const kLocalCallee =
    "push.v -13 $#0$\npush.i 1\nadd.i.v\npop.v.v local $n$\n"
    "push.l.v local $n$\npush.i 2\nmul.i.v\npop.v.v local $j$\n"
    "push.l.v local $j$\nret.v\n";

enum Program {
    kFib27,
    kIntLoopProgram,
    kStringBuildProgram,
    kArrayProgram,
    kStructProgram,
    kMethodProgram,
    kLocalCallProgram,
    kCount
};

struct Kiln {
    Image image;
    CCode* mains[kCount] = {};
    VXObjectBase* structSelf = nullptr;   // x, y
    VXObjectBase* methodSelf = nullptr;   // obj
    VXObjectBase* methodObject = nullptr; // total, add

    static Kiln& Get()
    {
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
        // KILN_VM_FAST_OFF=1 measures the run loop without its fast
        // operations (every instruction through its handler).
        g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        Variable_InitTables(0, 256, 0);
        Variable_InstallMemberIdHooks();
        // Locals first, so that their ids are the first user ids.
        for (const char* name : {"i", "s", "n", "j", "arr"})
            Variable_FindOrAdd(name);
        g_VariLocalSlotCount = 8;
        g_VMHooks.stringText = [](int32_t index) -> const char* {
            const auto& strings = Get().image.Strings();
            return index >= 0 && size_t(index) < strings.size() ? strings[size_t(index)].c_str() : nullptr;
        };
        g_VMCallHooks.scriptAt = [](int32_t index) -> void* {
            const Image& image = Get().image;
            return index >= 0 && size_t(index) < image.Count() ? image.Entry(size_t(index)) : nullptr;
        };
        g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };

        image.Build({
            {"ksl_Script_fib_main", kFibMain, 0, 0},                                     // 0
            {"ksl_Script_fib", kFib, 0, 1},                                              // 1
            {"ksl_Script_int_loop", Replace(kIntLoop, "%N%", kLoopN), 8, 0},             // 2
            {"ksl_Script_string_build",
             Replace(Replace(kStringBuild, "%OUTER%", kStringOuter), "%INNER%", kStringInner), 8, 0},  // 3
            {"ksl_Script_array", Replace(kArrayFillSum, "%N%", kArrayN), 8, 0},          // 4
            {"ksl_Script_struct", Replace(kStructMembers, "%N%", kStructN), 8, 0},       // 5
            {"ksl_Script_method_main", Replace(kMethodMain, "%N%", kMethodN), 8, 0},     // 6
            {"ksl_Script_method_add", kMethodAdd, 0, 1},                                 // 7
            {"ksl_Script_local_main", Replace(kLocalCallMain, "%N%", kLocalCallN), 8, 0}, // 8
            {"ksl_Script_local_f", kLocalCallee, 8, 1},                                  // 9
        });
        mains[kFib27] = image.Entry(0);
        mains[kIntLoopProgram] = image.Entry(2);
        mains[kStringBuildProgram] = image.Entry(3);
        mains[kArrayProgram] = image.Entry(4);
        mains[kStructProgram] = image.Entry(5);
        mains[kMethodProgram] = image.Entry(6);
        mains[kLocalCallProgram] = image.Entry(8);

        // The collector as a game has it: the programs' garbage (the filled
        // array above all) is collected after each run, as the runner's frame
        // step does, and the structs the programs use are roots.
        GC_SetEnabled(true);
        GC_SetThreadRequested(false);
        GC_CreateGlobalObjects(0);
        GC_EndLoading();
        structSelf = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        methodSelf = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        methodObject = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        GC_AddRoot(structSelf);
        GC_AddRoot(methodSelf);
        GC_AddRoot(methodObject);
        // The method as a game's method is: it carries the shared method
        // prototype (with its native "toString") that the game's preparation
        // makes and every script method gets.
        g_ScriptObjectHooks.nativeGetOwnProperty = JS_DefaultGetOwnProperty;
        g_MethodHooks.methodToString = Script_MethodToString;
        RValue method;
        MakeMethodValue(&method);
        static_cast<CScriptRef*>(method.pObj)->m_script = image.Entry(7);
        method.pObj->m_prototype = Method_Prototype();
        GC_WriteBarrier(method.pObj, method.pObj->m_prototype);
        if (Object_FindMemberValue(method.pObj, "toString") == nullptr) {
            fprintf(stderr, "method_calls: the method prototype has no toString\n");
            abort();
        }
        methodObject->FindOrAllocSlot(Variable_FindOrAdd("add"))[0] = method;
        RValue obj;
        obj.pObj = methodObject;
        obj.flags = 0;
        obj.kind = VALUE_OBJECT;
        methodSelf->FindOrAllocSlot(Variable_FindOrAdd("obj"))[0] = obj;
    }

    VXObjectBase* SelfOf(Program p) const
    {
        return p == kStructProgram ? structSelf : p == kMethodProgram ? methodSelf : nullptr;
    }

    // Runs a program; its result value (the caller releases it).
    RValue Run(Program p)
    {
        RValue result;
        SetUndefined(&result);
        VXObjectBase* self = SelfOf(p);
        ExecuteCode(mains[p], self, self, &result, nullptr, 0, nullptr);
        return result;
    }
};

// ---- Lua ----------------------------------------------------------------------------------

const char* const kLuaSources[kCount] = {
    // fib27
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "return fib(27)\n",
    // int_loop
    "local i, s = 0, 0\n"
    "while i < 10000000 do s = s + (i * 3) % 7; i = i + 1 end\n"
    "return s\n",
    // string_build
    "local n, s = 0, ''\n"
    "while n < 20000 do\n"
    "  s = ''\n"
    "  local j = 0\n"
    "  while j < 50 do s = s .. 'ab'; j = j + 1 end\n"
    "  n = n + 1\n"
    "end\n"
    "return s\n",
    // array_fill_sum
    "local a, i = {}, 0\n"
    "while i < 1000000 do a[i] = i; i = i + 1 end\n"
    "local s = 0; i = 0\n"
    "while i < 1000000 do s = s + a[i]; i = i + 1 end\n"
    "return s\n",
    // struct_members
    "local self = ...\n"
    "self.x = 0; self.y = 0\n"
    "local i = 0\n"
    "while i < 1000000 do self.x = self.x + self.y; self.y = self.y + 1; i = i + 1 end\n"
    "return self.x\n",
    // method_calls
    "local self = ...\n"
    "self.obj.total = 0\n"
    "local i = 0\n"
    "while i < 1000000 do self.obj:add(i); i = i + 1 end\n"
    "return self.obj.total\n",
    // local_calls
    "local function f(k) local n = k + 1; local j = n * 2; return j end\n"
    "local i, s = 0, 0\n"
    "while i < 1000000 do s = s + f(i); i = i + 1 end\n"
    "return s\n",
};

struct Lua {
    lua_State* L = nullptr;
    int chunks[kCount] = {};
    int selves[kCount] = {};

    static Lua& Get()
    {
        static Lua* lua = [] {
            auto* l = new Lua;
            l->Init();
            return l;
        }();
        return *lua;
    }

    void Init()
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        for (int p = 0; p < kCount; ++p) {
            if (luaL_loadstring(L, kLuaSources[p]) != LUA_OK) {
                fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
                abort();
            }
            chunks[p] = luaL_ref(L, LUA_REGISTRYINDEX);
            selves[p] = LUA_NOREF;
        }
        // The struct program's self; the method program's self holds obj
        // with its method add.
        lua_newtable(L);
        selves[kStructProgram] = luaL_ref(L, LUA_REGISTRYINDEX);
        if (luaL_dostring(L, "local o = {total = 0}\n"
                             "function o:add(k) self.total = self.total + k end\n"
                             "return {obj = o}\n") != LUA_OK) {
            fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
            abort();
        }
        selves[kMethodProgram] = luaL_ref(L, LUA_REGISTRYINDEX);
    }

    // Runs a program and leaves its result on the Lua stack (the caller pops).
    void Run(Program p)
    {
        lua_rawgeti(L, LUA_REGISTRYINDEX, chunks[p]);
        int args = 0;
        if (selves[p] != LUA_NOREF) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, selves[p]);
            args = 1;
        }
        if (lua_pcall(L, args, 1, 0) != LUA_OK) {
            fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
            abort();
        }
    }
};

// ---- the expected answers ----------------------------------------------------------------

double Expected(Program p)
{
    switch (p) {
    case kFib27: return 196418;
    case kIntLoopProgram: {
        double s = 0;
        for (int64_t i = 0; i < kLoopN; ++i)
            s += double((i * 3) % 7);
        return s;
    }
    case kArrayProgram: return double(kArrayN) * (kArrayN - 1) / 2;
    case kStructProgram: return double(kStructN) * (kStructN - 1) / 2;
    case kMethodProgram: return double(kMethodN) * (kMethodN - 1) / 2;
    case kLocalCallProgram: return double(kLocalCallN) * (kLocalCallN + 1);
    default: return 0;
    }
}

std::string ExpectedString()
{
    std::string s;
    for (int j = 0; j < kStringInner; ++j)
        s += "ab";
    return s;
}

// Checks both sides' answers once; a wrong one stops the case with an error.
bool CheckKiln(Program p, std::string* error)
{
    RValue r = Kiln::Get().Run(p);
    bool ok;
    if (p == kStringBuildProgram) {
        const char* text = ValueKind(r) == VALUE_STRING ? ValueStringText(r) : nullptr;
        ok = text != nullptr && ExpectedString() == text;
    } else {
        ok = (ValueKind(r) == VALUE_REAL || ValueKind(r) == VALUE_INT32 || ValueKind(r) == VALUE_INT64) &&
             ValueToReal(r) == Expected(p);
    }
    if (!ok)
        *error = "kiln answer wrong: " + std::string(ValueKind(r) == VALUE_REAL ? std::to_string(r.val) : "kind " + std::to_string(ValueKind(r)));
    ReleaseValue(&r);
    return ok;
}

bool CheckLua(Program p, std::string* error)
{
    Lua& lua = Lua::Get();
    lua.Run(p);
    bool ok;
    if (p == kStringBuildProgram) {
        const char* text = lua_tostring(lua.L, -1);
        ok = text != nullptr && ExpectedString() == text;
    } else {
        ok = lua_isnumber(lua.L, -1) && lua_tonumber(lua.L, -1) == Expected(p);
    }
    if (!ok)
        *error = "lua answer wrong";
    lua_pop(lua.L, 1);
    return ok;
}

void KilnCase(benchmark::State& state, Program p)
{
    std::string error;
    if (!CheckKiln(p, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The check's garbage is collected before the timing, as each timed
    // run's is after it: the first timed run then finds the freed large
    // blocks the memory manager keeps for reuse, as every later one does,
    // instead of taking its array's pages fresh (a page fault each, which
    // on a loaded machine outweighs the run when the case gets few turns).
    GC_CollectAll();
    Kiln& kiln = Kiln::Get();
    for (auto _ : state) {
        RValue r = kiln.Run(p);
        benchmark::DoNotOptimize(r.v64);
        ReleaseValue(&r);
        // Lua collects its garbage as it goes, inside the timing: so do we.
        GC_CollectAll();
    }
}

void LuaCase(benchmark::State& state, Program p)
{
    std::string error;
    if (!CheckLua(p, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Lua& lua = Lua::Get();
    lua_gc(lua.L, LUA_GCCOLLECT);  // the check's garbage, as on our side
    for (auto _ : state) {
        lua.Run(p);
        lua_pop(lua.L, 1);
    }
    lua_gc(lua.L, LUA_GCCOLLECT);
}

// ---- LuaJIT, a child process -----------------------------------------------------------

// Reads program numbers from its input, one a line; for each runs that
// program's chunk and writes "<wall ns> <cpu ns> <answer>".
std::string LuaJitDriver()
{
    std::string d =
        "local ffi = require('ffi')\n"
        "ffi.cdef[[typedef struct { long s; long ns; } kiln_ts; int clock_gettime(int, kiln_ts*);]]\n"
        "local ts = ffi.new('kiln_ts')\n"
        "local function now(c) ffi.C.clock_gettime(c, ts) return tonumber(ts.s) * 1e9 + tonumber(ts.ns) end\n"
        "local chunks, selves = {}, {}\n";
    for (int p = 0; p < kCount; ++p)
        d += "chunks[" + std::to_string(p) + "] = assert(loadstring([==[" + kLuaSources[p] + "]==]))\n";
    d += "selves[" + std::to_string(kStructProgram) + "] = {}\n";
    d += "do local o = {total = 0}\n"
         "function o:add(k) self.total = self.total + k end\n"
         "selves[" + std::to_string(kMethodProgram) + "] = {obj = o} end\n";
    d += "for line in io.lines() do\n"
         "  local p = tonumber(line)\n"
         "  local w0, c0 = now(1), now(2)\n"
         "  local r = chunks[p](selves[p])\n"
         "  local w1, c1 = now(1), now(2)\n"
         "  if type(r) == 'number' then r = string.format('%.17g', r) end\n"
         "  io.write(string.format('%.0f %.0f %s\\n', w1 - w0, c1 - c0, r)); io.flush()\n"
         "end\n";
    return d;
}

class LuaJitChild {
public:
    explicit LuaJitChild(bool jit)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string driver = LuaJitDriver();
        std::vector<char*> argv = {const_cast<char*>("luajit")};
        if (!jit)
            argv.push_back(const_cast<char*>("-joff"));
        argv.push_back(const_cast<char*>("-e"));
        argv.push_back(const_cast<char*>(driver.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "luajit", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(in[1]);
            close(out[0]);
            return;
        }
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~LuaJitChild()
    {
        if (to_ != nullptr)
            fclose(to_);  // the driver's loop ends with its input
        if (from_ != nullptr)
            fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    LuaJitChild(const LuaJitChild&) = delete;
    LuaJitChild& operator=(const LuaJitChild&) = delete;

    // One run of the program: false when the child is gone.
    bool Run(Program p, double* wallNs, double* cpuNs, std::string* answer)
    {
        if (to_ == nullptr || from_ == nullptr)
            return false;
        fprintf(to_, "%d\n", int(p));
        fflush(to_);
        char line[4096];
        if (fgets(line, sizeof line, from_) == nullptr)
            return false;
        char* end = nullptr;
        *wallNs = strtod(line, &end);
        *cpuNs = strtod(end, &end);
        while (*end == ' ')
            ++end;
        *answer = end;
        while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r'))
            answer->pop_back();
        return true;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

void LuaJitCase(benchmark::State& state, Program p, bool jit)
{
    // One child for the whole case; the answer is checked on the first run.
    LuaJitChild child(jit);
    double wall = 0;
    double cpu = 0;
    std::string answer;
    if (!child.Run(p, &wall, &cpu, &answer)) {
        state.SkipWithError("luajit not found or failed (scripts/setup installs it)");
        return;
    }
    const bool ok = p == kStringBuildProgram ? answer == ExpectedString() : strtod(answer.c_str(), nullptr) == Expected(p);
    if (!ok) {
        state.SkipWithError(("luajit answer wrong: " + answer).c_str());
        return;
    }
    double cpuSum = 0;
    for (auto _ : state) {
        if (!child.Run(p, &wall, &cpu, &answer)) {
            state.SkipWithError("luajit ended");
            return;
        }
        state.SetIterationTime(wall / 1e9);
        cpuSum += cpu;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpuSum / 1e6, benchmark::Counter::kAvgIterations);
}

struct Registration {
    const char* name;
    Program program;
};
const Registration kCases[] = {
    {"fib27", kFib27},
    {"int_loop", kIntLoopProgram},
    {"string_build", kStringBuildProgram},
    {"array_fill_sum", kArrayProgram},
    {"struct_members", kStructProgram},
    {"method_calls", kMethodProgram},
    {"local_calls", kLocalCallProgram},
};

int RegisterAll()
{
    for (const Registration& r : kCases) {
        const Program p = r.program;
        benchmark::RegisterBenchmark((std::string("kiln:") + r.name).c_str(),
                                     [p](benchmark::State& s) { KilnCase(s, p); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("ref:") + r.name).c_str(),
                                     [p](benchmark::State& s) { LuaCase(s, p); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("ref-luajit-joff:") + r.name).c_str(),
                                     [p](benchmark::State& s) { LuaJitCase(s, p, false); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark((std::string("ref-luajit-jit:") + r.name).c_str(),
                                     [p](benchmark::State& s) { LuaJitCase(s, p, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    return 0;
}
const int g_registered = RegisterAll();

} // namespace
