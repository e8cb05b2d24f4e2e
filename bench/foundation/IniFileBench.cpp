// Loading a large "options.ini" as start-up does (read the whole file, then
// parse it) against only reading the same file: the ratio is what parsing
// adds to the read. Two shapes: 300,000 keys in 100 sections, and 200,000
// sections of one key each. A parse that walked its lists per key or per
// section would take minutes at these sizes; a linear one stays within a
// small multiple of the read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"

namespace {

std::string ManyKeys()
{
    std::string text;
    for (int s = 0; s < 100; ++s) {
        text += "[Section" + std::to_string(s) + "]\n";
        for (int k = 0; k < 3000; ++k)
            text += "key" + std::to_string(k) + "=value " + std::to_string(s * 3000 + k) + "\n";
    }
    return text;
}

std::string ManySections()
{
    std::string text;
    for (int s = 0; s < 200000; ++s)
        text += "[Section" + std::to_string(s) + "]\nkey=" + std::to_string(s) + "\n";
    return text;
}

// The text in a temporary file, removed when the case ends.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text)
    {
        char name[] = "/tmp/kiln_ini_benchXXXXXX";
        const int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                path.clear();
            close(fd);
        }
    }
    ~TempFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

void Load(benchmark::State& state, const std::string& text, bool parse)
{
    TempFile file(text);
    if (file.path.empty()) {
        state.SkipWithError("cannot write the temporary file");
        return;
    }
    for (auto _ : state) {
        int64_t size = 0;
        uint8_t* data = ReadWholeFile(file.path.c_str(), &size);
        if (parse) {
            IniFile ini;
            ini.Init();
            ini.OpenFromString(reinterpret_cast<const char*>(data));
            benchmark::DoNotOptimize(ini.ReadString("Section99", "key2999", nullptr));
            ini.Destroy();
        }
        benchmark::DoNotOptimize(data);
        KILN_FREE(data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void KilnManyKeys(benchmark::State& state) { Load(state, ManyKeys(), true); }
void RefManyKeys(benchmark::State& state) { Load(state, ManyKeys(), false); }
void KilnManySections(benchmark::State& state) { Load(state, ManySections(), true); }
void RefManySections(benchmark::State& state) { Load(state, ManySections(), false); }

}  // namespace

BENCHMARK(KilnManyKeys)->Name("kiln:ini_load_300000_keys")->Unit(benchmark::kMillisecond);
BENCHMARK(RefManyKeys)->Name("ref:ini_load_300000_keys")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnManySections)->Name("kiln:ini_load_200000_sections")->Unit(benchmark::kMillisecond);
BENCHMARK(RefManySections)->Name("ref:ini_load_200000_sections")->Unit(benchmark::kMillisecond);
