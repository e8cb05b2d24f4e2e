// The checksum of saved states against zlib's adler32 (the same kind of
// checksum over the same bytes), and an 8-frame rollback through Sync against
// the bare copies it has to make.
//
// The rollback's listener saves and loads 64 KB states by copying them and
// simulates nothing; it keeps the blocks Sync gives back and hands them out
// again, as the reference copies into preallocated blocks, so what is
// measured beside the copies is Sync's own work: the ring of saved frames,
// the input queue, the listener calls, and the checksums (worked out only
// when read, and nothing reads them during a rollback). The reference makes
// the same one load and eight saves as memcpy into a ring of ten
// preallocated blocks.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rollback/lib/SessionListener.h"
#include "rollback/lib/Sync.h"

namespace {

constexpr size_t kMegabyte = 1 << 20;
constexpr size_t kStateBytes = 64 * 1024;

std::vector<uint8_t> RandomBytes(size_t n)
{
    std::mt19937 rng(77);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

void KilnFletcher(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = RandomBytes(kMegabyte);
    for (auto _ : state)
        benchmark::DoNotOptimize(Fletcher32(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMegabyte));
}

void RefAdler(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = RandomBytes(kMegabyte);
    for (auto _ : state)
        benchmark::DoNotOptimize(adler32(1, bytes.data(), static_cast<uInt>(bytes.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMegabyte));
}

// A game of one 64 KB state whose frame does nothing but take its inputs.
class CopyGame : public SessionListener {
public:
    CopyGame() : state_(RandomBytes(kStateBytes)) {}
    Sync* sync = nullptr;

    bool SaveGameState(uint8_t** block, int32_t* length, int32_t** extra, int32_t* extraLength) override
    {
        if (spare_.empty()) {
            *block = new uint8_t[kStateBytes];
        } else {
            *block = spare_.back();
            spare_.pop_back();
        }
        std::memcpy(*block, state_.data(), kStateBytes);
        *length = static_cast<int32_t>(kStateBytes);
        *extra = nullptr;
        *extraLength = 0;
        return true;
    }
    bool LoadGameState(const uint8_t* block, int32_t length, const int32_t* extra, int32_t extraLength) override
    {
        std::memcpy(state_.data(), block, kStateBytes);
        return true;
    }
    int32_t LogGameState(const char*, const uint8_t*, int32_t) override { return 0; }
    bool CompareStates(const uint8_t*, int32_t, const uint8_t*, int32_t) override { return true; }
    void FreeGameState(void* block) override
    {
        if (block != nullptr)
            spare_.push_back(static_cast<uint8_t*>(block));
    }
    ~CopyGame() override
    {
        for (uint8_t* block : spare_)
            delete[] block;
    }
    bool AdvanceFrame() override
    {
        uint8_t inputs[1];
        sync->CurrentFrameInputs(inputs, 1);
        sync->NextFrame();
        return true;
    }
    bool OnEvent(const SessionEvent&) override { return true; }
    bool PlayersReady() override { return true; }

private:
    std::vector<uint8_t> state_;
    std::vector<uint8_t*> spare_;
};

GameInput Byte(int32_t frame)
{
    // Alternating bits: every arriving input contradicts the prediction made
    // from the one before it.
    uint8_t bits = frame % 2 != 0 ? 1 : 2;
    GameInput input;
    input.Set(&bits, 1);
    input.generation = 0;
    input.frame = frame;
    return input;
}

void KilnRollback8(benchmark::State& state)
{
    CopyGame game;
    Sync sync(nullptr);
    game.sync = &sync;
    SyncConfig config;
    config.listener = &game;
    config.predictionFrames = 8;
    config.numPlayers = 1;
    config.inputSize = 1;
    sync.Init(config);
    // One remote player whose input lags 8 frames behind: frames 0..9 run,
    // inputs of 0..1 confirmed, 2..9 predicted.
    sync.StoreFrame();
    sync.QueueRemoteInput(0, Byte(0));
    sync.QueueRemoteInput(0, Byte(1));
    for (int i = 0; i < 10; ++i)
        game.AdvanceFrame();
    for (auto _ : state) {
        // The input of the frame 8 back arrives and contradicts: load it and
        // re-simulate 8 frames.
        const int32_t frame = sync.FrameCount() - 8;
        sync.QueueRemoteInput(0, Byte(frame));
        sync.RollbackIfMispredicted();
        state.PauseTiming();
        game.AdvanceFrame();
        state.ResumeTiming();
    }
}

void RefCopies8(benchmark::State& state)
{
    std::vector<uint8_t> live = RandomBytes(kStateBytes);
    std::vector<std::vector<uint8_t>> ring(10, std::vector<uint8_t>(kStateBytes));
    size_t next = 0;
    for (auto _ : state) {
        std::memcpy(live.data(), ring[next % 10].data(), kStateBytes);
        for (int i = 0; i < 8; ++i)
            std::memcpy(ring[(next + 1 + i) % 10].data(), live.data(), kStateBytes);
        benchmark::ClobberMemory();
        state.PauseTiming();
        ++next;
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(KilnFletcher)->Name("kiln:fletcher32_1mb");
BENCHMARK(RefAdler)->Name("ref:adler32_1mb");
BENCHMARK(KilnRollback8)->Name("kiln:rollback_8");
BENCHMARK(RefCopies8)->Name("ref:copies_8");
