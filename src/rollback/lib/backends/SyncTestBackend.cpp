/*
 * Runs a one-machine session that checks determinism frame by frame, with Sync holding the saved
 * states. GetFrameInputs supplies this frame's inputs: the first player's submitted bits and
 * random bits for the others by default, or the inputs saved for the frame during a replay.
 * EndFrame advances. On its outer call it then restores the state of the frame before, has the
 * listener run that frame again, and compares the result with the state from the first run.
 * rollingBack_ marks the replay and makes the nested GetFrameInputs and EndFrame calls take their
 * replay paths.
 */
#include "rollback/lib/backends/SyncTestBackend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rollback/lib/Rollback_Log.h"
#include "rollback/lib/SessionListener.h"

SyncTestBackend::SyncTestBackend(SessionListener* listener, int32_t players, int32_t inputSize,
                                 uint8_t manualStart, uint8_t prefsEnabled)
    : LocalBackend(listener, manualStart, prefsEnabled),
      sync_(nullptr),
      numPlayers_(std::clamp(players, 1, kSyncTestMaxPlayers)),
      inputSize_(std::clamp(inputSize, 0, kGameInputMaxBytes))
{
    // The core only saves, loads and counts frames here: no input queues.
    SyncConfig config;
    config.listener = listener;
    // This backend only ever restores lastVerified_, the frame just before the current one.
    config.predictionFrames = 8;
    sync_.Init(config);
}

BackendResult SyncTestBackend::RegisterPlayer(const PlayerRecord& player, int32_t* handle)
{
    // Players are numbered from 1; the handle is the zero-based index into the input arrays.
    if (player.player < 1 || player.player > numPlayers_)
        return kPlayerOutOfRange;
    *handle = player.player - 1;
    return kOk;
}

BackendResult SyncTestBackend::SubmitLocalInput(int32_t handle, const void* bytes, int32_t length)
{
    if (!Running())
        return kNotRunning;
    if (handle < 0 || handle >= numPlayers_)
        return kPlayerOutOfRange;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    // A null pointer submits nothing; submissions within one frame OR together until EndFrame
    // clears them.
    const int32_t n = in != nullptr ? std::clamp(length, 0, kGameInputMaxBytes) : 0;
    for (int32_t i = 0; i < n; ++i)
        currentInputs_[handle].bits[i] |= in[i];
    return kOk;
}

BackendResult SyncTestBackend::GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags)
{
    if (rollingBack_) {
        std::copy(std::begin(savedInputs_), std::end(savedInputs_), lastInputs_);
    } else {
        // The very first call stores the state from before any frame has run.
        if (sync_.FrameCount() == 0)
            sync_.StoreFrame();
        if (randomInputs_) {
            // Player 0 keeps its submitted input; every other player gets inputSize random bytes
            // from std::rand.
            for (int32_t i = 1; i < numPlayers_; ++i) {
                for (int32_t b = 0; b < inputSize_; ++b)
                    currentInputs_[i].bits[b] = static_cast<uint8_t>(std::rand() & 0xFF);
            }
        }
        std::copy(std::begin(currentInputs_), std::end(currentInputs_), lastInputs_);
    }
    // Every player's input in turn, as far as the buffer reaches.
    uint8_t* buffer = static_cast<uint8_t*>(out);
    // Player i's input goes at i * inputSize and is cut where the buffer ends. With size 5,
    // inputSize 2 and three players, players 0 and 1 get 2 bytes each and player 2 gets 1 byte. A
    // negative size copies nothing.
    const int32_t room = std::max(size, 0);
    for (int32_t i = 0; i < numPlayers_; ++i) {
        const int32_t at = i * inputSize_;
        const int32_t n = std::clamp(room - at, 0, inputSize_);
        std::memcpy(buffer + at, lastInputs_[i].bits, static_cast<size_t>(n));
    }
    if (disconnectFlags != nullptr)
        *disconnectFlags = 0;
    return kOk;
}

BackendResult SyncTestBackend::EndFrame()
{
    // The count before advancing decides below whether this frame is skipped.
    const int32_t before = sync_.FrameCount();
    sync_.NextFrame();
    // Submitted inputs are cleared in both the outer and the nested call; the replay reads
    // savedInputs_ instead.
    for (GameInput& input : currentInputs_)
        std::memset(input.bits, 0, sizeof input.bits);
    // The nested call of the re-simulation only advances.
    if (rollingBack_)
        return kOk;

    const int32_t frame = sync_.FrameCount();
    // The replay checks its frame count against savedFrame_, and the nested GetFrameInputs copies
    // savedInputs_.
    savedFrame_ = frame;
    std::copy(std::begin(lastInputs_), std::end(lastInputs_), savedInputs_);

    // The frames around a new generation are not re-simulated; with the
    // initial -1 this also skips the very first frame.
    if (before == syncOnFrame_ || before == syncOnFrame_ + 1) {
        // lastVerified_ moves to this frame, so the next frame is checked against it.
        lastVerified_ = frame;
        return kOk;
    }
    // A frame that is already verified is not checked again.
    if (lastVerified_ >= frame)
        return kOk;

    // The state of the first simulation leaves the ring for the comparison
    // (the re-simulation saves the frame again); it goes back when nothing
    // was saved over it, as after a failed re-simulation.
    struct Taken {
        Sync& sync;
        SessionListener* listener;
        SavedFrame frame;
        ~Taken()
        {
            if (frame.state != nullptr && !sync.PutBackState(frame))
                listener->FreeGameState(frame.state);
        }
    } saved{sync_, listener_, sync_.TakeCurrentState()};

    // Example: after the first run of frame 5, lastVerified_ is 4. RestoreFrame(4) rewinds,
    // AdvanceFrame runs frame 5 again with savedInputs_ through the nested calls, and FrameCount
    // should then be 5 again.
    sync_.RestoreFrame(lastVerified_);
    rollingBack_ = 1;
    // rollingBack_ is set before AdvanceFrame, so the listener's calls inside it take the replay
    // paths.
    listener_->AdvanceFrame();

    if (savedFrame_ != sync_.FrameCount()) {
        std::fprintf(stderr, "Frame number %d does not match saved frame number %d\n", sync_.FrameCount(),
                     savedFrame_);
        std::fflush(stderr);
        Rollback_DebugBreak();
    }
    // Equal bytes have equal checksums: the checksums are worked out only
    // for states that differ.
    const SavedFrame& rerun = sync_.GetCurrentSavedFrame();
    const SavedFrame& original = saved.frame;
    // States of size 0 count as equal without calling memcmp, so memcmp is never given a size of
    // 0.
    const bool same = rerun.stateSize == original.stateSize &&
                      (original.stateSize == 0 ||
                       std::memcmp(rerun.state, original.state, static_cast<size_t>(original.stateSize)) == 0);
    const uint32_t checksum = same ? 0 : rerun.Checksum();
    const uint32_t savedChecksum = same ? 0 : original.Checksum();
    if (checksum != savedChecksum) {
        // Both states are written and compared by the listener before the message goes to standard
        // error.
        listener_->LogGameState("state-original.log", original.state, original.stateSize);
        listener_->LogGameState("state-rollback.log", rerun.state, rerun.stateSize);
        listener_->CompareStates(original.state, original.stateSize, rerun.state, rerun.stateSize);
        std::fprintf(stderr, "Checksum for frame %d does not match saved (%u != %u)\n", frame, checksum,
                     savedChecksum);
        std::fflush(stderr);
        Rollback_DebugBreak();
    }
    // rollingBack_ is cleared only after the comparison, so GetConfirmedFrame called during the
    // replay reports the full frame count.
    lastVerified_ = frame;
    rollingBack_ = 0;
    return kOk;
}

BackendResult SyncTestBackend::SetRandomInputs(uint8_t on)
{
    randomInputs_ = on;
    return kOk;
}

BackendResult SyncTestBackend::SyncOnFrame(uint8_t startGeneration)
{
    // Records the current count; EndFrame skips the check for the frame that ends at this count
    // and for the next one.
    syncOnFrame_ = sync_.FrameCount();
    return kOk;
}

BackendResult SyncTestBackend::SetPlayerPrefsFor(const void* bytes, uint32_t length, int32_t player)
{
    return RaisePrefs(bytes, length, player);
}

int32_t SyncTestBackend::GetConfirmedFrame()
{
    // Example: a FrameCount of 7 gives 6, or 7 during the replay; the result is never below 0.
    return std::max(0, sync_.FrameCount() - (rollingBack_ ? 0 : 1));
}
