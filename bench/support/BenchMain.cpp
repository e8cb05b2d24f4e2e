// Shared main of the benchmarks. Cases come in pairs named "kiln:<case>" and
// "ref:<case>" (the same work done by this runner and by a reference such as
// glibc malloc or std::unordered_map); after the normal report the ratio of
// each pair's real time is printed, kiln over ref, so below 1 means faster.
#include <benchmark/benchmark.h>

#include <cstdio>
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
            double t = run.GetAdjustedRealTime();
            if (name.rfind("kiln:", 0) == 0)
                kiln_[name.substr(5)] = t;
            else if (name.rfind("ref:", 0) == 0)
                ref_[name.substr(4)] = t;
        }
    }

    void PrintRatios() const
    {
        bool any = false;
        for (const auto& [name, ours] : kiln_) {
            auto it = ref_.find(name);
            if (it == ref_.end() || it->second <= 0)
                continue;
            if (!any)
                std::printf("\nratio kiln/ref (real time; below 1.00 is faster than the reference)\n");
            any = true;
            std::printf("  %-48s %6.2f\n", name.c_str(), ours / it->second);
        }
    }

private:
    std::map<std::string, double> kiln_;
    std::map<std::string, double> ref_;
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
