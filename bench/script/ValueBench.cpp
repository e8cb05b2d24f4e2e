// Hot paths of script values: copy and release (every stack push, variable
// store and argument copy) and number text both ways.
//  - copy_release_string: counted string values against a minimal handle
//    with an atomic count (std::shared_ptr skips its atomics in a process it
//    believes single-threaded, so it would not be the same work);
//  - copy_release_number: plain values against a 16-byte struct copy;
//  - number_to_text: JS_NumberToText against std::to_chars (both shortest
//    round-trip digits);
//  - text_to_number: JS_ToNumber of decimal text against strtod.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/Code_Value.h"
#include "script/JS_Convert.h"

namespace {

// Each timed iteration handles this many values, and every benchmark multiplies its iteration
// count by it, so the reported rate is per value rather than per batch.
constexpr int kBatch = 256;

// Copies the one string value into all 256 slots, then releases every slot, so each iteration
// pairs one copy with one release per value; the source is released once, after timing ends.
void KilnCopyReleaseString(benchmark::State& state)
{
    RValue source;
    MakeStringValue(&source, "a script string");
    RValue copies[kBatch];
    for (auto _ : state) {
        for (RValue& c : copies)
            CopyValue(&c, &source);
        // The barrier makes the compiler treat the copies as stored to memory before the release
        // loop starts, so it cannot pair each copy with its release and drop both.
        benchmark::ClobberMemory();
        for (RValue& c : copies)
            ReleaseValue(&c);
    }
    ReleaseValue(&source);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The count starts at 1 for the handle that creates the object with new.
struct CountedText {
    std::atomic<int32_t> count{1};
    std::string text;
};

// Holds a raw pointer with no destructor, so, like the script value calls, every copy and release
// is an explicit call.
struct Handle {
    CountedText* target = nullptr;
    void CopyFrom(const Handle& other)
    {
        target = other.target;
        // Copying an empty handle yields an empty handle and touches no count.
        if (target != nullptr)
            target->count.fetch_add(1, std::memory_order_relaxed);
    }
    void Release()
    {
        // fetch_sub returns the count before the decrement, so a result of 1 means this was the
        // last reference; acq_rel makes other holders' earlier writes visible before the delete.
        if (target != nullptr && target->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete target;
        // Clearing the pointer makes a second Release do nothing.
        target = nullptr;
    }
};

void RefCopyReleaseString(benchmark::State& state)
{
    Handle source;
    source.target = new CountedText;
    source.target->text = "a script string";
    // The copies start empty, so the first CopyFrom overwrites nothing, and each release loop
    // leaves them empty again for the next iteration.
    Handle copies[kBatch];
    for (auto _ : state) {
        for (Handle& c : copies)
            c.CopyFrom(source);
        benchmark::ClobberMemory();
        for (Handle& c : copies)
            c.Release();
    }
    // The count is back at 1 after every iteration (257 after the copy loop, 1 after the
    // releases), so this drops it to 0 and deletes the text.
    source.Release();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// A double and two 32-bit fields make 16 bytes with no padding, the size the plain copy moves.
struct Plain {
    double payload;
    int32_t flags;
    uint32_t kind;
};

void KilnCopyReleaseNumber(benchmark::State& state)
{
    RValue source;
    SetReal(&source, 1.5);
    RValue copies[kBatch];
    for (auto _ : state) {
        for (RValue& c : copies)
            CopyValue(&c, &source);
        benchmark::ClobberMemory();
        for (RValue& c : copies)
            ReleaseValue(&c);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void RefCopyReleaseNumber(benchmark::State& state)
{
    Plain source{1.5, 0, 0};
    Plain copies[kBatch];
    for (auto _ : state) {
        for (Plain& c : copies)
            c = source;
        benchmark::ClobberMemory();
        // The second barrier matches the second barrier in the script number loop, so both loops
        // have the same barrier count.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Deterministic inputs: x grows about 3.7 times per step plus 1/(i+3), starting 0.1, 0.7033, and
// so on; once above 1e12 it is divided by 1e11, dropping into roughly 10 to 37, so the set mixes
// small fractions and many digit counts.
std::vector<double> Numbers()
{
    std::vector<double> numbers;
    double x = 0.1;
    for (int i = 0; i < kBatch; ++i) {
        numbers.push_back(x);
        x = x * 3.7 + 1.0 / (i + 3);
        if (x > 1e12)
            x /= 1e11;
    }
    return numbers;
}

void KilnNumberToText(benchmark::State& state)
{
    const std::vector<double> numbers = Numbers();
    char buffer[256];
    for (auto _ : state) {
        for (double d : numbers)
            benchmark::DoNotOptimize(JS_NumberToText(buffer, d, 0, sizeof(buffer)));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void RefNumberToText(benchmark::State& state)
{
    const std::vector<double> numbers = Numbers();
    char buffer[256];
    for (auto _ : state) {
        for (double d : numbers)
            benchmark::DoNotOptimize(std::to_chars(buffer, buffer + sizeof(buffer), d).ptr);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

std::vector<std::string> Texts()
{
    std::vector<std::string> texts;
    char buffer[64];
    for (double d : Numbers()) {
        *std::to_chars(buffer, buffer + sizeof(buffer) - 1, d).ptr = '\0';
        texts.emplace_back(buffer);
    }
    return texts;
}

void KilnTextToNumber(benchmark::State& state)
{
    const std::vector<std::string> texts = Texts();
    // The string values are built before timing and released after it, so only the conversion is
    // measured.
    std::vector<RValue> values(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        MakeStringValue(&values[i], texts[i].c_str());
    RValue out;
    SetReal(&out, 0);
    for (auto _ : state) {
        for (const RValue& v : values) {
            JS_ToNumber(&out, v, false);
            benchmark::DoNotOptimize(out.val);
        }
    }
    for (RValue& v : values)
        ReleaseValue(&v);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void RefTextToNumber(benchmark::State& state)
{
    const std::vector<std::string> texts = Texts();
    for (auto _ : state) {
        for (const std::string& t : texts)
            benchmark::DoNotOptimize(std::strtod(t.c_str(), nullptr));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

} // namespace

// Each pair shares a suffix after the kiln: and ref: prefixes, so the two results for one
// operation can be matched.
BENCHMARK(KilnCopyReleaseString)->Name("kiln:copy_release_string");
BENCHMARK(RefCopyReleaseString)->Name("ref:copy_release_string");
BENCHMARK(KilnCopyReleaseNumber)->Name("kiln:copy_release_number");
BENCHMARK(RefCopyReleaseNumber)->Name("ref:copy_release_number");
BENCHMARK(KilnNumberToText)->Name("kiln:number_to_text");
BENCHMARK(RefNumberToText)->Name("ref:number_to_text");
BENCHMARK(KilnTextToNumber)->Name("kiln:text_to_number");
BENCHMARK(RefTextToNumber)->Name("ref:text_to_number");
