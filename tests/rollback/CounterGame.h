// The rollback tests' own game: a few counters, one per player, that every
// frame folds that player's input into. Its state bytes are its record, so a
// saved state compares and checksums like a real one. It drives either a bare
// synchronisation core (Sync) or a session facade, and records what the
// library asked of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rollback/lib/Backend.h"
#include "rollback/lib/GameInput.h"
#include "rollback/lib/RollbackSession.h"
#include "rollback/lib/SessionListener.h"
#include "rollback/lib/Sync.h"

namespace rollback_test {

constexpr int kMaxPlayers = 4;

struct CounterState {
    int32_t frame = 0;
    uint32_t counters[kMaxPlayers] = {};  // wrap around
};

// A one-byte input of a frame and generation.
inline GameInput Byte(uint8_t bits, int32_t generation = 0, int32_t frame = 0)
{
    GameInput input;
    input.Set(&bits, 1);
    input.generation = generation;
    input.frame = frame;
    return input;
}

// One frame of the counters with those inputs (one byte per player).
inline void StepCounters(CounterState* state, const uint8_t* inputs, int players)
{
    for (int i = 0; i < players; ++i)
        state->counters[i] = state->counters[i] * 31 + inputs[i] + 1;
    ++state->frame;
}

class CounterGame : public SessionListener {
public:
    explicit CounterGame(int players) : players_(players) {}

    void Drive(Sync* sync) { sync_ = sync; }
    void Drive(RollbackSession* session) { session_ = session; }

    // One frame: the inputs of the frame, the counters, the end of the frame.
    void Step(bool resimulated)
    {
        uint8_t inputs[kMaxPlayers] = {};
        if (sync_ != nullptr)
            sync_->CurrentFrameInputs(inputs, players_);
        else
            session_->GetFrameInputs(inputs, players_, nullptr);
        seen.push_back({state.frame, resimulated, std::vector<uint8_t>(inputs, inputs + players_)});
        StepCounters(&state, inputs, players_);
        // A counter kept outside the state: a game that is not deterministic.
        if (leaky)
            state.counters[0] += static_cast<uint32_t>(++outside);
        if (sync_ != nullptr)
            sync_->NextFrame();
        else
            session_->EndFrame();
    }

    bool SaveGameState(uint8_t** block, int32_t* length, int32_t** extra, int32_t* extraLength) override
    {
        ++saves;
        *block = new uint8_t[sizeof state];
        std::memcpy(*block, &state, sizeof state);
        *length = sizeof state;
        // The id list: the frame, as a game hands out its instance ids.
        uint8_t* ids = new uint8_t[sizeof(int32_t)];
        std::memcpy(ids, &state.frame, sizeof(int32_t));
        *extra = reinterpret_cast<int32_t*>(ids);
        *extraLength = sizeof(int32_t);
        return true;
    }
    bool LoadGameState(const uint8_t* block, int32_t length, const int32_t* extra, int32_t extraLength) override
    {
        std::memcpy(&state, block, sizeof state);
        loaded.push_back(state.frame);
        return true;
    }
    int32_t LogGameState(const char* fileName, const uint8_t* block, int32_t length) override
    {
        logged.push_back(fileName);
        return 0;
    }
    bool CompareStates(const uint8_t* base, int32_t baseLength, const uint8_t* rollback,
                       int32_t rollbackLength) override
    {
        ++compares;
        return true;
    }
    void FreeGameState(void* block) override
    {
        if (block == nullptr)
            return;
        ++frees;
        delete[] static_cast<uint8_t*>(block);
    }
    bool AdvanceFrame() override
    {
        ++advances;
        Step(true);
        return true;
    }
    bool OnEvent(const SessionEvent& event) override
    {
        events.push_back(event);
        return true;
    }
    bool PlayersReady() override { return true; }

    struct Seen {
        int32_t frame;
        bool resimulated;
        std::vector<uint8_t> inputs;
    };

    CounterState state;
    bool leaky = false;
    int32_t outside = 0;
    int saves = 0, frees = 0, advances = 0, compares = 0;
    std::vector<int32_t> loaded;
    std::vector<std::string> logged;
    std::vector<SessionEvent> events;
    std::vector<Seen> seen;

private:
    int players_;
    Sync* sync_ = nullptr;
    RollbackSession* session_ = nullptr;
};

} // namespace rollback_test
