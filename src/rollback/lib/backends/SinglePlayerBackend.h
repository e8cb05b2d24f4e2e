// One player, no network, no rollback: the frame input is what the player
// submitted this frame (several submissions combine bit by bit), and the
// confirmed frame is the frame counter.
#pragma once

#include "rollback/lib/GameInput.h"
#include "rollback/lib/backends/LocalBackend.h"

class SinglePlayerBackend final : public LocalBackend {
public:
    SinglePlayerBackend(SessionListener* listener, uint8_t manualStart, uint8_t prefsEnabled)
        : LocalBackend(listener, manualStart, prefsEnabled)
    {
    }

    BackendResult RegisterPlayer(const PlayerRecord& player, int32_t* handle) override;
    BackendResult SubmitLocalInput(int32_t handle, const void* bytes, int32_t length) override;
    BackendResult GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags) override;
    BackendResult EndFrame() override;
    BackendResult SyncOnFrame(uint8_t startGeneration) override { return kOk; }
    int32_t GetConfirmedFrame() override { return frame_; }

private:
    int32_t frame_ = -1;
    uint8_t input_[kGameInputMaxBytes] = {};
};
