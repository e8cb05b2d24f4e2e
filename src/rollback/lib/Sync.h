// The synchronisation core of a rollback session: one InputQueue per player,
// the inputs to simulate each frame with (confirmed or predicted), the
// prediction barrier that refuses local input too far ahead of what is
// confirmed, a ring of ten saved states, and the rollback that loads an older
// state and re-simulates up to the present when a prediction was wrong or a
// synchronisation point asks for it.
//
// The state is opaque here: the SessionListener makes, loads and frees it;
// Sync keeps the blocks and their checksums. Frame f is saved in entry
// f mod 10, so a rollback reaches at most 9 frames back; the prediction
// barrier keeps the distance within the maximum prediction frames (8).
// Main thread only; the listener's callbacks run inside Sync's calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rollback/lib/GameInput.h"
#include "rollback/lib/InputQueue.h"

class SessionListener;

constexpr int kSavedFrameRing = 10;

// Fletcher's checksum of saved states over signed 16-bit little-endian words
// in blocks of 360, in 32-bit arithmetic; an odd last byte is added unsigned.
// "abc" gives 0xC52562C4, no bytes 0xFFFFFFFF.
uint32_t Fletcher32(const void* data, size_t length);

// A player's connection as the owning back end keeps it.
struct ConnectStatus {
    uint8_t disconnected;  // bit 0
    int32_t lastFrame;
};

// A saved state. Its checksum is worked out on first use and kept: a rollback
// saves every frame it re-simulates, and most saved states are never
// compared, so the ring only pays for the checksums that are read. The
// listener leaves a block it handed out unchanged until it is freed.
struct SavedFrame {
    uint8_t* state = nullptr;
    int32_t stateSize = 0;
    int32_t* extra = nullptr;
    int32_t extraCount = 0;
    int32_t frame = -1;

    uint32_t Checksum() const
    {
        if (!checksumKnown_) {
            checksum_ = Fletcher32(state, static_cast<size_t>(stateSize));
            checksumKnown_ = true;
        }
        return checksum_;
    }
    void ForgetChecksum() { checksumKnown_ = false; }

private:
    mutable uint32_t checksum_ = 0;
    mutable bool checksumKnown_ = false;
};

struct SyncConfig {
    SessionListener* listener = nullptr;
    int32_t predictionFrames = 0;
    int32_t numPlayers = 0;
    int32_t inputSize = 0;
};

// Result of QueueLocalInput: 0, or 4 (kPredictionBarrier) with no inputs.
struct LocalInputResult {
    int32_t result = 0;
    std::vector<GameInput> inputs;  // to send to the peers, frames delayed
};

class Sync {
public:
    explicit Sync(ConnectStatus* connectStatus);
    virtual ~Sync();
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    bool Init(const SyncConfig& config);
    LocalInputResult QueueLocalInput(int32_t player, GameInput input, const std::vector<bool>& active);
    void QueueRemoteInput(int32_t player, const GameInput& input);
    // Fills out with every player's input of the frame (zero for a player
    // disconnected before it); answers the disconnect flags, bit i for player i.
    int32_t ConfirmedFrameInputs(int32_t frame, uint8_t* out, int32_t size);
    int32_t CurrentFrameInputs(uint8_t* out, int32_t size);
    void RollbackIfMispredicted();
    void NextFrame();
    // Saves the state of the frame being simulated.
    void StoreFrame();
    bool SyncOnFrame(bool start, const std::vector<bool>& active);
    void RestoreFrame(int32_t frame);
    int32_t GetMinConfirmedFrame(const std::vector<bool>& active) const;
    void SetFrameDelay(int32_t player, int32_t frames);
    void SetFrameDelayGradual(int32_t player, int32_t frames);
    int32_t GetFrameDelay(int32_t player) const;
    bool GetSavedFrameChecksum(int32_t frame, uint32_t* checksum) const;
    int32_t GetLastSavedFrame() const { return lastSavedFrame_; }
    const SavedFrame& GetCurrentSavedFrame() const;
    // The state block of the current saved frame taken out of the ring (the
    // entry keeps its frame and extra list, without a state) instead of
    // copied: the caller gives it back with PutBackState or frees it through
    // the listener.
    SavedFrame TakeCurrentState();
    // Puts a taken block back into the entry of its frame when that entry
    // still holds the frame without a state (nothing was saved over it);
    // false when the caller must free the block.
    bool PutBackState(const SavedFrame& taken);
    int32_t GetLastConfirmedFrame() const { return lastConfirmedFrame_; }
    void SetLastConfirmedFrame(int32_t frame) { lastConfirmedFrame_ = frame; }

    // Read directly by the owning back end.
    int32_t FrameCount() const { return frameCount_; }
    int32_t CurrentGeneration() const { return currentGeneration_; }
    bool RollingBack() const { return rollingBack_ != 0; }
    int32_t FramesResimulated() const { return framesResimulated_; }
    int32_t PredictionBarrierRefusals() const { return barrierRefusals_; }
    InputQueue& Queue(int32_t player) { return queues_[static_cast<size_t>(player)]; }
    // Loads the saved state of seek (within the ring) and re-simulates up to
    // the current frame.
    void RewindTo(int32_t seek);

private:
    void FreeSavedFrame(SavedFrame* entry);

    SessionListener* listener_ = nullptr;
    SavedFrame savedFrames_[kSavedFrameRing];
    int32_t lastSavedFrame_ = -1;
    SyncConfig config_;
    uint8_t rollingBack_ = 0;
    int32_t lastConfirmedFrame_ = -1;
    int32_t currentGeneration_ = 0;
    int32_t resetOnFrame_ = -1;
    int32_t rerunFrame_ = -1;
    int32_t frameCount_ = 0;
    int32_t maxPredictionFrames_ = 0;
    int32_t framesResimulated_ = 0;
    int32_t barrierRefusals_ = 0;
    std::vector<InputQueue> queues_;
    ConnectStatus* connectStatus_ = nullptr;
};
