// One player, no network, no rollback: the frame input is what the player
// submitted this frame (several submissions combine bit by bit), and the
// confirmed frame is the frame counter.
#pragma once

#include "rollback/lib/Backend.h"
#include "rollback/lib/GameInput.h"

class SinglePlayerBackend final : public Backend {
public:
    SinglePlayerBackend(SessionListener* listener, uint8_t manualStart, uint8_t prefsEnabled);

    BackendResult PollSession() override;
    BackendResult RegisterPlayer(const PlayerRecord& player, int32_t* handle) override;
    BackendResult SubmitLocalInput(int32_t handle, const void* bytes, int32_t length) override;
    BackendResult GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags) override;
    BackendResult EndFrame() override;
    BackendResult DisconnectPlayer(int32_t handle) override { return kOk; }
    BackendResult QueryNetworkStats(NetworkStats* stats, int32_t handle) override { return kOk; }
    BackendResult SyncOnFrame(uint8_t startGeneration) override { return kOk; }
    BackendResult RequestStartGame() override { return start_.RequestStart(); }
    BackendResult SendChatMessage(const char* text, int32_t toPlayer) override;
    BackendResult SetPlayerPrefs(const void* bytes, uint32_t length) override;
    int32_t GetConfirmedFrame() override { return frame_; }

private:
    SessionListener* listener_;
    int32_t frame_ = -1;
    uint8_t input_[kGameInputMaxBytes] = {};
    LocalSessionStart start_;
};
