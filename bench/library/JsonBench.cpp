// The JSON built-ins' core over one 10 MB document (an array of records with
// numbers, texts, a nested array and a boolean) against json-c alone:
//  - json_parse: the text into script values (structs, arrays, strings,
//    numbers) against json_tokener_parse of the same text into json-c's tree;
//  - json_stringify: those values back to spaced text against
//    json_object_to_json_string_ext of json-c's tree.
// Goal for both: at or below 2.0. The values are collected after each
// parse, outside the timing.
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "containers/DS_JSON.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/JS_Object.h"

namespace {

const std::string& Document()
{
    static const std::string text = [] {
        std::string t = "[";
        char record[256];
        for (int n = 0; t.size() < (10u << 20); ++n) {
            std::snprintf(record, sizeof record,
                          "%s{\"id\": %d, \"name\": \"item %d caf\\u00e9\", \"score\": %.6f, "
                          "\"tags\": [\"a\", \"b\", %d], \"ok\": true}",
                          n == 0 ? "" : ", ", n, n, n * 0.37, n % 7);
            t += record;
        }
        return t + "]";
    }();
    return text;
}

// Member names for the structs the parse makes, as the runner's variable
// table gives them.
std::unordered_map<std::string, int32_t> g_ids;
std::vector<std::string> g_names;

int32_t MemberId(const char* name)
{
    auto it = g_ids.find(name);
    if (it != g_ids.end())
        return it->second;
    g_names.emplace_back(name);
    return g_ids.emplace(name, static_cast<int32_t>(g_names.size() - 1)).first->second;
}

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    g_ScriptObjectHooks.findMemberId = [](const char* name) {
        auto it = g_ids.find(name);
        return it != g_ids.end() ? it->second : -1;
    };
    g_ScriptObjectHooks.getOrAddMemberId = MemberId;
    g_JSObjectHooks.memberName = [](int32_t id) {
        return id >= 0 && static_cast<size_t>(id) < g_names.size() ? g_names[id].c_str() : nullptr;
    };
    g_JSObjectHooks.valueToJson = JSON_EncodeValue;
    GC_SetThreadRequested(false);
    GC_CreateGlobalObjects(0);
    GC_EndLoading();
}

void KilnParse(benchmark::State& state)
{
    Setup();
    const std::string& text = Document();
    for (auto _ : state) {
        RValue v;
        if (!JSON_ParseToValue(&v, text.c_str()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
        state.PauseTiming();
        ReleaseValue(&v);
        GC_CollectAll();
        state.ResumeTiming();
    }
}

void RefParse(benchmark::State& state)
{
    const std::string& text = Document();
    for (auto _ : state) {
        json_object* tree = json_tokener_parse(text.c_str());
        benchmark::DoNotOptimize(tree);
        state.PauseTiming();
        json_object_put(tree);
        state.ResumeTiming();
    }
}

void KilnStringify(benchmark::State& state)
{
    Setup();
    RValue v;
    if (!JSON_ParseToValue(&v, Document().c_str()))
        state.SkipWithError("parse failed");
    for (auto _ : state) {
        RValue text;
        SetUndefined(&text);
        JSON_ValueToText(&v, &text);
        benchmark::DoNotOptimize(text);
        ReleaseValue(&text);
    }
    ReleaseValue(&v);
    GC_CollectAll();
}

void RefStringify(benchmark::State& state)
{
    json_object* tree = json_tokener_parse(Document().c_str());
    for (auto _ : state) {
        const char* text = json_object_to_json_string_ext(tree, JSON_C_TO_STRING_SPACED);
        benchmark::DoNotOptimize(text);
    }
    json_object_put(tree);
}

BENCHMARK(KilnParse)->Name("kiln:json_parse_10MB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RefParse)->Name("ref:json_parse_10MB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KilnStringify)->Name("kiln:json_stringify_10MB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RefStringify)->Name("ref:json_stringify_10MB")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
