/*
 * Keeps one input queue per player and a ring of saved game states, and drives rollback. Local
 * input must pass the prediction barrier and is stamped with the current generation and frame;
 * remote input from an older generation is dropped. NextFrame saves a state through the listener
 * for every frame. RollbackIfMispredicted and SyncOnFrame choose a frame to return to, and
 * RewindTo loads it and calls the listener's AdvanceFrame until the present is reached again, each
 * advance saving anew.
 */
#include "rollback/lib/Sync.h"

#include <cstring>

#include "rollback/lib/Rollback_Log.h"
#include "rollback/lib/SessionListener.h"

namespace {

// Words per block between folds of the sums: 1000 bytes are 500 words, summed as one block of 360
// and one of 140.
constexpr size_t kFletcherBlockWords = 360;

// Ring slot of a frame, kept in 0..9 even for negative frames: 23 gives 3, and -1 gives 9.
inline int Entry(int32_t frame) { return ((frame % kSavedFrameRing) + kSavedFrameRing) % kSavedFrameRing; }

// (x AND 0xFFFF) + (x >> 16) with the shift arithmetic, in 32 bits.
inline uint32_t Fold(uint32_t x) { return (x & 0xFFFFu) + static_cast<uint32_t>(static_cast<int32_t>(x) >> 16); }

} // namespace

uint32_t Fletcher32(const void* data, size_t length)
{
    // The sums are signed 32-bit values; unsigned arithmetic gives the same
    // bits with defined wrap-around. Within a block the running sums are
    // replaced by their closed form: after n words w[0..n-1],
    // sum1 grows by the sum of the words and sum2 by n x sum1 + the sum of
    // (n - i) x w[i], which the compiler can vectorise.
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t sum1 = 0xFFFF;
    uint32_t sum2 = 0xFFFF;
    size_t words = length / 2;
    while (words > 0) {
        const size_t n = words < kFletcherBlockWords ? words : kFletcherBlockWords;
        uint32_t plain = 0;
        uint32_t weighted = 0;
        for (size_t i = 0; i < n; ++i) {
            int16_t word;
            std::memcpy(&word, bytes + 2 * i, sizeof word);
            const uint32_t w = static_cast<uint32_t>(static_cast<int32_t>(word));
            plain += w;
            weighted += static_cast<uint32_t>(n - i) * w;
        }
        // sum2 must use sum1 as it was before this block's words are added, so it is updated
        // first.
        sum2 += static_cast<uint32_t>(n) * sum1 + weighted;
        sum1 += plain;
        sum1 = Fold(sum1);
        sum2 = Fold(sum2);
        bytes += 2 * n;
        words -= n;
    }
    // With an odd length, the last byte, read as unsigned, counts as one more step of both sums.
    if (length % 2 != 0) {
        sum1 += *bytes;
        sum2 += sum1;
    }
    sum1 = Fold(sum1);
    // The high half is sum2's two 16-bit halves added modulo 2^16; the low half is the folded
    // sum1.
    return (((sum2 << 16) + sum2) & 0xFFFF0000u) | sum1;
}

Sync::Sync(ConnectStatus* connectStatus) : connectStatus_(connectStatus) {}

Sync::~Sync()
{
    for (SavedFrame& entry : savedFrames_)
        FreeSavedFrame(&entry);
}

void Sync::FreeSavedFrame(SavedFrame* entry)
{
    if (listener_ == nullptr)
        return;
    if (entry->state != nullptr)
        listener_->FreeGameState(entry->state);
    if (entry->extra != nullptr)
        listener_->FreeGameState(entry->extra);
    entry->state = nullptr;
    entry->extra = nullptr;
}

bool Sync::Init(const SyncConfig& config)
{
    config_ = config;
    listener_ = config.listener;
    frameCount_ = 0;
    rollingBack_ = 0;
    framesResimulated_ = 0;
    barrierRefusals_ = 0;
    maxPredictionFrames_ = config.predictionFrames;
    queues_.assign(static_cast<size_t>(config.numPlayers > 0 ? config.numPlayers : 0), InputQueue());
    for (int32_t i = 0; i < config.numPlayers; ++i)
        queues_[static_cast<size_t>(i)].Init(i, config.inputSize);
    return true;
}

int32_t Sync::GetMinConfirmedFrame(const std::vector<bool>& active) const
{
    ROLLBACK_ASSERT(active.size() == (size_t)config_.numPlayers);
    // A queue answering -1 has confirmed nothing yet and does not lower the minimum. Queues at 5,
    // -1 and 3 give 3; if no queue has confirmed anything, the answer is -1.
    int32_t minimum = -1;
    for (size_t i = 0; i < queues_.size(); ++i) {
        if (!active[i])
            continue;
        const int32_t frame = queues_[i].GetLastConfirmedFrame();
        RollbackLog("considering last confirmed frame %d reported by queue %d.\n", frame, static_cast<int>(i));
        if (frame != -1 && (minimum == -1 || frame < minimum))
            minimum = frame;
    }
    return minimum;
}

LocalInputResult Sync::QueueLocalInput(int32_t player, GameInput input, const std::vector<bool>& active)
{
    ROLLBACK_ASSERT(active.size() == (size_t)config_.numPlayers);
    ROLLBACK_ASSERT(player >= 0 && player < config_.numPlayers);
    const int32_t minimum = GetMinConfirmedFrame(active);
    // With 8 prediction frames, frame 12 and a minimum of 4 give 12 - 4 = 8, so the input is
    // refused. A minimum of -1 refuses from frame 8 on.
    if (frameCount_ >= maxPredictionFrames_ && frameCount_ - minimum >= maxPredictionFrames_) {
        ++barrierRefusals_;
        RollbackLog("Rejecting input from emulator: reached prediction barrier.\n");
        return {4, {}};
    }
    // The state before the first frame.
    if (frameCount_ == 0)
        StoreFrame();
    RollbackLog("Sending undelayed local frame (%d, %d) to queue %d.\n", currentGeneration_, frameCount_, player);
    input.generation = currentGeneration_;
    input.frame = frameCount_;
    return {0, queues_[static_cast<size_t>(player)].PushInput(input)};
}

void Sync::QueueRemoteInput(int32_t player, const GameInput& input)
{
    ROLLBACK_ASSERT(player >= 0 && player < config_.numPlayers);
    if (input.generation < currentGeneration_) {
        RollbackLog("Dropping received input from old generation frame (%d, %d).\n", input.generation, input.frame);
        return;
    }
    queues_[static_cast<size_t>(player)].PushInput(input);
}

int32_t Sync::ConfirmedFrameInputs(int32_t frame, uint8_t* out, int32_t size)
{
    // out holds every player's input back to back: 2 players with 4-byte inputs need 8 bytes, and
    // player i starts at offset i x 4.
    ROLLBACK_ASSERT(size >= config_.numPlayers * config_.inputSize);
    std::memset(out, 0, static_cast<size_t>(size));
    int32_t flags = 0;
    for (int32_t i = 0; i < config_.numPlayers; ++i) {
        GameInput input;
        // A player whose last frame lies before the asked frame sets bit i: player 2 with last
        // frame 40, asked for frame 41, sets 0b100. Its slot then takes the bits of a
        // default-constructed GameInput.
        if (connectStatus_ != nullptr && (connectStatus_[i].disconnected & 1) && connectStatus_[i].lastFrame < frame)
            flags |= 1 << i;
        else
            queues_[static_cast<size_t>(i)].StoredInputForFrame(frame, &input);
        std::memcpy(out + i * config_.inputSize, input.bits, static_cast<size_t>(config_.inputSize));
    }
    return flags;
}

int32_t Sync::CurrentFrameInputs(uint8_t* out, int32_t size)
{
    ROLLBACK_ASSERT(size >= config_.numPlayers * config_.inputSize);
    std::memset(out, 0, static_cast<size_t>(size));
    int32_t flags = 0;
    for (int32_t i = 0; i < config_.numPlayers; ++i) {
        GameInput input;
        if (connectStatus_ != nullptr && (connectStatus_[i].disconnected & 1) &&
            connectStatus_[i].lastFrame < frameCount_)
            flags |= 1 << i;
        else
            queues_[static_cast<size_t>(i)].InputForFrame(currentGeneration_, frameCount_, &input);
        std::memcpy(out + i * config_.inputSize, input.bits, static_cast<size_t>(config_.inputSize));
    }
    return flags;
}

void Sync::RollbackIfMispredicted()
{
    int32_t firstIncorrect = GameInput::NullFrame;
    for (size_t i = 0; i < queues_.size(); ++i) {
        const int32_t frame = queues_[i].FirstMispredictedFrame();
        if (frame == GameInput::NullFrame)
            continue;
        RollbackLog("considering incorrect frame %d reported by queue %d.\n", frame, static_cast<int>(i));
        if (firstIncorrect == GameInput::NullFrame || frame < firstIncorrect)
            firstIncorrect = frame;
    }
    int32_t seek;
    if (firstIncorrect != GameInput::NullFrame) {
        RollbackLog("rerunning frame. first_incorrect: %d, _rerun_frame: %d.\n", firstIncorrect, rerunFrame_);
        // A pending rerun frame from SyncOnFrame wins when it is earlier: first incorrect 12 and
        // rerun 10 seek 10.
        seek = rerunFrame_ != -1 && rerunFrame_ <= firstIncorrect ? rerunFrame_ : firstIncorrect;
    } else if (rerunFrame_ == -1) {
        RollbackLog("prediction ok.  proceeding.\n");
        return;
    } else {
        RollbackLog("rerunning frame. first_incorrect: %d, _rerun_frame: %d.\n", -1, rerunFrame_);
        seek = rerunFrame_;
    }
    // Cleared before rewinding, so a SyncOnFrame refusal during the re-simulation records a new
    // rerun frame.
    rerunFrame_ = -1;
    RewindTo(seek);
}

void Sync::RewindTo(int32_t seekTo)
{
    const int32_t frameCount = frameCount_;
    RollbackLog("Reset from: %d, to: %d. Now catching up one frame at the time!\n", frameCount, seekTo);
    framesResimulated_ += frameCount - seekTo;
    // While this is set, the back end refuses local input and its poll returns at once. This
    // matters because the game's EndFrame polls from inside each advance.
    rollingBack_ = 1;
    RestoreFrame(seekTo);
    ROLLBACK_ASSERT(frameCount_ == seekTo);
    for (InputQueue& queue : queues_)
        queue.EndPrediction(seekTo);
    resetOnFrame_ = -1;
    for (int32_t i = 0; i < frameCount - seekTo; ++i) {
        // Each advance ends in the back end's EndFrame, whose NextFrame moves frameCount_ on and
        // saves the frame, e.g. three advances take frame 12 back to 15.
        listener_->AdvanceFrame();
        // A new generation started inside the frame: the rest of the old
        // frames belong to the old generation and are not re-simulated.
        if (resetOnFrame_ != -1) {
            ROLLBACK_ASSERT(resetOnFrame_ == frameCount_ - 1);
            break;
        }
    }
    ROLLBACK_ASSERT(frameCount_ <= frameCount);
    rollingBack_ = 0;
    RollbackLog("---\n");
}

void Sync::NextFrame()
{
    // The frame count moves on first, so the state saved is the one the new frame starts from.
    ++frameCount_;
    StoreFrame();
}

void Sync::StoreFrame()
{
    // This slot last held frame f - 10; its blocks are freed now.
    SavedFrame& entry = savedFrames_[Entry(frameCount_)];
    FreeSavedFrame(&entry);
    entry.frame = frameCount_;
    entry.stateSize = 0;
    entry.extraCount = 0;
    listener_->SaveGameState(&entry.state, &entry.stateSize, &entry.extra, &entry.extraCount);
    if (entry.state == nullptr || entry.stateSize < 0)
        entry.stateSize = 0;
    // The block is new. Its checksum is worked out only when read, which here happens only while
    // the log is on.
    entry.ForgetChecksum();
    if (RollbackLog_Enabled())
        RollbackLog("=== Saved frame info %d (size: %d  checksum: %08x).\n", entry.frame, entry.stateSize,
                    entry.Checksum());
    lastSavedFrame_ = frameCount_;
}

void Sync::RestoreFrame(int32_t frame)
{
    const SavedFrame& entry = savedFrames_[Entry(frame)];
    // The frame must still be in the ring: frame 12 is gone once frame 22 has been saved.
    ROLLBACK_ASSERT(entry.frame == frame);
    if (RollbackLog_Enabled())
        RollbackLog("=== Loading frame info %d (size: %d  checksum: %08x).\n", frame, entry.stateSize,
                    entry.Checksum());
    // An entry whose block was taken by TakeCurrentState and not put back has no state to load.
    ROLLBACK_ASSERT(entry.state && entry.stateSize);
    listener_->LoadGameState(entry.state, entry.stateSize, entry.extra, entry.extraCount);
    frameCount_ = frame;
    lastSavedFrame_ = frame;
}

bool Sync::SyncOnFrame(bool start, const std::vector<bool>& active)
{
    const int32_t minimum = GetMinConfirmedFrame(active);
    RollbackLog("SyncOnFrame _framecount: %d, min_confirmed_frame: %d.\n", frameCount_, minimum);
    // Not every input up to now is confirmed: the frame is run again once
    // they are.
    if (minimum != -1 && minimum < frameCount_) {
        if (rerunFrame_ == -1)
            rerunFrame_ = frameCount_;
        return false;
    }
    RollbackLog("SyncOnFrame sync succeeded!.\n");
    if (!start)
        return true;
    // A new generation starts at the next frame: at frame 300 it becomes 301, and every queue
    // begins it and ends prediction at 300. RewindTo stops its advances when this happens inside
    // one.
    resetOnFrame_ = frameCount_;
    lastConfirmedFrame_ = frameCount_;
    currentGeneration_ = frameCount_ + 1;
    for (InputQueue& queue : queues_) {
        queue.BeginGeneration(currentGeneration_, currentGeneration_);
        queue.EndPrediction(frameCount_);
    }
    return true;
}

void Sync::SetFrameDelay(int32_t player, int32_t frames)
{
    ROLLBACK_ASSERT(player >= 0 && player < config_.numPlayers);
    queues_[static_cast<size_t>(player)].SetFrameDelay(frames);
}

void Sync::SetFrameDelayGradual(int32_t player, int32_t frames)
{
    ROLLBACK_ASSERT(player >= 0 && player < config_.numPlayers);
    queues_[static_cast<size_t>(player)].SetFrameDelayGradual(frames);
}

int32_t Sync::GetFrameDelay(int32_t player) const
{
    ROLLBACK_ASSERT(player >= 0 && player < config_.numPlayers);
    return queues_[static_cast<size_t>(player)].FrameDelay();
}

bool Sync::GetSavedFrameChecksum(int32_t frame, uint32_t* checksum) const
{
    // A negative frame was never saved. A slot holding another frame was saved over: frame 5 fails
    // once frame 15 has been saved.
    if (frame < 0)
        return false;
    const SavedFrame& entry = savedFrames_[Entry(frame)];
    if (entry.frame != frame)
        return false;
    *checksum = entry.Checksum();
    return true;
}

const SavedFrame& Sync::GetCurrentSavedFrame() const { return savedFrames_[Entry(lastSavedFrame_)]; }

SavedFrame Sync::TakeCurrentState()
{
    SavedFrame& entry = savedFrames_[Entry(lastSavedFrame_)];
    // The extra list stays with the entry, which frees it later. The entry drops its state pointer
    // so the ring never frees the block the caller now holds.
    SavedFrame taken = entry;  // with its checksum, when known
    taken.extra = nullptr;
    taken.extraCount = 0;
    entry.state = nullptr;
    entry.stateSize = 0;
    entry.ForgetChecksum();
    return taken;
}

bool Sync::PutBackState(const SavedFrame& taken)
{
    SavedFrame& entry = savedFrames_[Entry(taken.frame)];
    // A different frame in the slot means StoreFrame saved over it. A state already present is
    // left in place, and the caller keeps the taken block.
    if (entry.frame != taken.frame || entry.state != nullptr)
        return false;
    SavedFrame kept = taken;
    kept.extra = entry.extra;
    kept.extraCount = entry.extraCount;
    entry = kept;
    return true;
}
