// Shared main of the benchmarks. Cases come in pairs named "kiln:<case>" and
// "ref:<case>" (the same work done by this runner and by a reference such as
// glibc malloc or std::unordered_map); after the normal report the ratio of
// each pair's real time is printed, kiln over ref, so below 1 means faster.
// A second reference of the same case is named "ref-<name>:<case>"; its
// ratios print in a section of their own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "foundation/MemoryManager.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            // (A case timed by hand pairs with one timed by the clock.)
            for (const char* suffix : {"/real_time", "/manual_time"}) {
                const size_t n = strlen(suffix);
                if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
                    name.resize(name.size() - n);
            }
            double t = run.GetAdjustedRealTime();
            const size_t colon = name.find(':');
            if (name.rfind("kiln:", 0) == 0)
                kiln_[name.substr(5)] = t;
            else if (name.rfind("ref", 0) == 0 && colon != std::string::npos &&
                     (colon == 3 || name[3] == '-'))
                refs_[name.substr(0, colon)][name.substr(colon + 1)] = t;
        }
    }

    void PrintRatios() const
    {
        for (const auto& [label, ref] : refs_) {
            bool any = false;
            for (const auto& [name, ours] : kiln_) {
                auto it = ref.find(name);
                if (it == ref.end() || it->second <= 0)
                    continue;
                if (!any)
                    std::printf("\nratio kiln/%s (real time; below 1.00 is faster than the reference)\n",
                                label.c_str());
                any = true;
                std::printf("  %-48s %6.2f\n", name.c_str(), ours / it->second);
            }
        }
    }

private:
    std::map<std::string, double> kiln_;
    std::map<std::string, std::map<std::string, double>> refs_;
};

} // namespace

int main(int argc, char** argv)
{
    MemoryManager_Init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
