// External calls: a bound native function called through ExternalCall_Dispatch
// (script values in, marshalled into a typed call, a script value out)
// against calling the same function through a plain function pointer.
//  - external_call_real2: hypot(x, y) from the C maths library, copied into
//    a temporary bundle as "m.so" and bound like an extension function.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "script/Code_Value.h"
#include "vm/Extension_Libraries.h"

namespace {

// The maths library in a bundle of its own; the working directory moves
// there for the run (the bundle root is "assets/" under it).
struct Bundle {
    std::string root;
    int32_t record = -1;
    double (*direct)(double, double) = nullptr;

    Bundle()
    {
        char pattern[] = "/tmp/kiln_bench_ext_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        root = pattern;
        std::filesystem::create_directories(root + "/assets");
        Dl_info info{};
        void* self = dlopen("libm.so.6", RTLD_NOW);
        void* hypotAt = self != nullptr ? dlsym(self, "hypot") : nullptr;
        if (hypotAt == nullptr || dladdr(hypotAt, &info) == 0 || info.dli_fname == nullptr)
            return;
        std::filesystem::copy_file(info.dli_fname, root + "/assets/m.so");
        if (chdir(root.c_str()) != 0)
            return;
        const int32_t flags[EXTERNAL_FLAG_COUNT] = {};
        record = Extension_BindFunction("m.so", "hypot", 1, 2, flags, false);
        direct = reinterpret_cast<double (*)(double, double)>(hypotAt);
    }
    ~Bundle()
    {
        std::error_code ignored;
        if (!root.empty())
            std::filesystem::remove_all(root, ignored);
    }
};

Bundle& TheBundle()
{
    static Bundle bundle;
    return bundle;
}

void KilnExternalCall(benchmark::State& state)
{
    Bundle& b = TheBundle();
    if (b.record < 0) {
        state.SkipWithError("the maths library could not be bound");
        return;
    }
    RValue args[2];
    RValue result;
    double sum = 0;
    for (auto _ : state) {
        SetReal(&args[0], 3.0 + sum * 1e-300);
        SetReal(&args[1], 4.0);
        ExternalCall_Dispatch(nullptr, nullptr, b.record, 2, args, &result);
        sum += result.val;
    }
    benchmark::DoNotOptimize(sum);
}

void RefExternalCall(benchmark::State& state)
{
    Bundle& b = TheBundle();
    if (b.direct == nullptr) {
        state.SkipWithError("the maths library could not be found");
        return;
    }
    double (*volatile call)(double, double) = b.direct;
    double sum = 0;
    for (auto _ : state)
        sum += call(3.0 + sum * 1e-300, 4.0);
    benchmark::DoNotOptimize(sum);
}

} // namespace

BENCHMARK(KilnExternalCall)->Name("kiln:external_call_real2");
BENCHMARK(RefExternalCall)->Name("ref:external_call_real2");
