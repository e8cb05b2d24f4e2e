// A session on one machine that proves the game's simulation deterministic:
// after every frame it loads the state saved one frame earlier, runs that
// frame again with the same inputs and compares the checksum of the result
// with the one saved the first time (the bytes first: the checksums are
// worked out only for states that differ). On a mismatch the listener writes both
// states and compares them, the frame is reported on standard error, and the
// session goes on. Inputs of every player but the first are random unless
// SetRandomInputs turns that off.
//
// The re-simulation runs inside EndFrame: the listener's AdvanceFrame calls
// GetFrameInputs (answered with the saved inputs) and EndFrame again (the
// nested call only advances).
#pragma once


#include "rollback/lib/GameInput.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/backends/LocalBackend.h"

constexpr int kSyncTestMaxPlayers = 4;

class SyncTestBackend final : public LocalBackend {
public:
    SyncTestBackend(SessionListener* listener, int32_t players, int32_t inputSize, uint8_t manualStart,
                    uint8_t prefsEnabled);

    BackendResult RegisterPlayer(const PlayerRecord& player, int32_t* handle) override;
    BackendResult SubmitLocalInput(int32_t handle, const void* bytes, int32_t length) override;
    BackendResult GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags) override;
    BackendResult EndFrame() override;
    BackendResult SetRandomInputs(uint8_t on) override;
    BackendResult SyncOnFrame(uint8_t startGeneration) override;
    BackendResult SetPlayerPrefsFor(const void* bytes, uint32_t length, int32_t player) override;
    int32_t GetConfirmedFrame() override;

private:
    Sync sync_;
    int32_t numPlayers_;
    int32_t inputSize_;
    int32_t lastVerified_ = 0;
    int32_t syncOnFrame_ = -1;
    uint8_t rollingBack_ = 0;
    uint8_t randomInputs_ = 1;
    GameInput currentInputs_[kSyncTestMaxPlayers];
    GameInput lastInputs_[kSyncTestMaxPlayers];
    int32_t savedFrame_ = 0;
    GameInput savedInputs_[kSyncTestMaxPlayers];
};
