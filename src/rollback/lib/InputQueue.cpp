/*
 * Keeps one player's input in a ring of 128 slots and answers, for each simulated frame, either
 * the confirmed input or a prediction. PushInput shifts each arriving input by the frame delay,
 * pads any gap and hands every placement to PlaceInput, which checks it against the running
 * prediction and records the earliest mismatch. InputForFrame starts a prediction when a frame is
 * missing, by repeating the generation's last input. BeginGeneration clears slots of an abandoned
 * generation, and the delay setters bound the delay PushInput applies.
 */
#include "rollback/lib/InputQueue.h"

#include <algorithm>
#include <cstring>

#include "rollback/lib/Rollback_Log.h"

namespace {

// Slot of a frame; frame -1 (the one before frame 0) is the last slot.
inline int Slot(int32_t frame)
{
    // The double modulo keeps negative frames in range: frame -1 gives (-1 + 128) % 128 = 127, and
    // frame 130 gives 2.
    return ((frame % kInputQueueLength) + kInputQueueLength) % kInputQueueLength;
}

} // namespace

void InputQueue::Init(int32_t id, int32_t inputSize)
{
    id_ = id;
    firstFrame_ = 1;
    lastUserAddedFrame_ = GameInput::NullFrame;
    lastUserAddedGeneration_ = 0;
    lastAddedFrame_ = GameInput::NullFrame;
    lastAddedGeneration_ = 0;
    firstIncorrectFrame_ = GameInput::NullFrame;
    lastFrameRequested_ = 0;
    frameDelay_ = 0;
    // Every slot and the prediction take inputSize, which PlaceInput asserts for each input stored
    // later.
    prediction_.Set(nullptr, inputSize);
    for (GameInput& slot : inputs_)
        slot.Set(nullptr, inputSize);
}

int32_t InputQueue::GetLastConfirmedFrame() const
{
    RollbackLog("returning last confirmed frame %d.\n", lastAddedFrame_);
    return lastAddedFrame_;
}

std::vector<GameInput> InputQueue::PushInput(const GameInput& input)
{
    RollbackLog("adding input frame number (%d, %d) to queue.\n", input.generation, input.frame);
    // A user input may repeat or go back to an earlier frame, but never jump more than one frame
    // past the last one pushed.
    ROLLBACK_ASSERT(input.frame <= lastUserAddedFrame_ + 1);
    lastUserAddedFrame_ = input.frame;
    lastUserAddedGeneration_ = input.generation;

    RollbackLog("Prepare queue for frame (%d, %d).\n", input.generation, input.frame);
    // A generation starts at the frame whose number it carries.
    const bool newGeneration = input.generation != lastAddedGeneration_;
    // Within a generation the next slot to fill follows the last stored frame. A new generation
    // restarts at its own number, so generation 100 starts filling at frame 100.
    int32_t expected = newGeneration ? input.generation : lastAddedFrame_ + 1;
    const int32_t target = input.frame + frameDelay_;
    // Example: the delay drops from 2 to 1 with frame 7 stored. Input frame 6 then targets 7 while
    // 8 is expected, so it is dropped.
    if (target < expected) {
        RollbackLog("Dropping input frame %d (expected next frame to be %d).\n", target, expected);
        return {};
    }
    std::vector<GameInput> stored;
    // Example: with delay 2 and frame 4 stored last, input frame 5 targets 7. Frames 5 and 6 are
    // padded, and the answer holds 5, 6 and 7.
    for (; expected < target; ++expected) {
        GameInput padding;
        if (newGeneration) {
            padding.Set(nullptr, prediction_.size);
            padding.generation = input.generation;
        } else {
            // Padding in the same generation copies the slot just before it, which the previous
            // iteration or the last placed input filled, so the last known input is carried
            // forward.
            padding = inputs_[Slot(expected - 1)];
        }
        RollbackLog("Adding padding frame (%d, %d), is_new_generation: %d.\n", padding.generation, expected,
                    newGeneration ? 1 : 0);
        PlaceInput(padding, expected);
        padding.frame = expected;
        stored.push_back(padding);
    }
    ROLLBACK_ASSERT(target == 0 || target == inputs_[Slot(target - 1)].frame + 1);
    PlaceInput(input, target);
    GameInput delayed = input;
    delayed.frame = target;
    stored.push_back(delayed);
    return stored;
}

void InputQueue::PlaceInput(const GameInput& input, int32_t frame)
{
    RollbackLog("adding delayed input frame number (%d, %d) to queue.\n", input.generation, frame);
    ROLLBACK_ASSERT(input.size == prediction_.size);
    // Within one generation frames are placed strictly in order; a new generation may begin at any
    // frame.
    ROLLBACK_ASSERT(input.generation != lastAddedGeneration_ || frame == lastAddedFrame_ + 1);
    const GameInput& before = inputs_[Slot(frame - 1)];
    ROLLBACK_ASSERT(frame == 0 || before.generation != input.generation || before.frame == frame - 1);
    GameInput& slot = inputs_[Slot(frame)];
    slot = input;
    slot.frame = frame;
    firstFrame_ = 0;
    lastAddedFrame_ = frame;
    lastAddedGeneration_ = input.generation;

    // Inputs of another generation, or inputs arriving while no prediction runs, are stored
    // without any check.
    if (prediction_.generation != input.generation || prediction_.frame == GameInput::NullFrame)
        return;
    ROLLBACK_ASSERT(frame <= prediction_.frame);
    // Only the earliest mismatch is recorded, since the error stays until EndPrediction clears it.
    // Only the bits are compared, because the prediction's frame marks where prediction stands,
    // not this input's frame.
    if (firstIncorrectFrame_ == GameInput::NullFrame && !prediction_.SameAs(input, true)) {
        RollbackLog("frame %d does not match prediction.  marking error.\n", frame);
        firstIncorrectFrame_ = frame;
    }
    // Prediction ends when its frame has reached the last requested frame with nothing mismatched.
    // Otherwise an input for the prediction's own frame moves it on by one, so it keeps naming the
    // oldest unconfirmed predicted frame.
    if (prediction_.frame == lastFrameRequested_ && firstIncorrectFrame_ == GameInput::NullFrame) {
        RollbackLog("prediction is correct!  dumping out of prediction mode.\n");
        prediction_.frame = GameInput::NullFrame;
    } else if (frame == prediction_.frame) {
        ++prediction_.frame;
    }
}

bool InputQueue::InputForFrame(int32_t generation, int32_t frame, GameInput* input)
{
    RollbackLog("requesting input frame (%d, %d).\n", generation, frame);
    // A pending misprediction must be rolled back and cleared with EndPrediction before any
    // further request.
    ROLLBACK_ASSERT(firstIncorrectFrame_ == GameInput::NullFrame);
    // Recorded so that PlaceInput can tell when arriving inputs have caught up with the frames
    // handed out.
    lastFrameRequested_ = frame;

    if (prediction_.frame == GameInput::NullFrame) {
        const GameInput& slot = inputs_[Slot(frame)];
        // Both the exact frame and the generation must match, since frames f and f + 128 share a
        // slot and slots keep the generation they were stored with.
        if (slot.frame == frame && slot.generation == generation) {
            *input = slot;
            RollbackLog("returning confirmed frame number (%d, %d).\n", generation, frame);
            return true;
        }
        if (generation == lastAddedGeneration_) {
            const int index = Slot(lastAddedFrame_);
            RollbackLog("basing new prediction frame from previously added frame (index: %d, frame: (%d, %d)).\n",
                        index, inputs_[index].generation, inputs_[index].frame);
            // The prediction repeats the last input stored for this generation.
            prediction_ = inputs_[index];
            // The prediction belongs to the asked generation even when it
            // copies the empty slot before the first input (generation -1):
            // otherwise the inputs that arrive are never compared with it.
            prediction_.generation = generation;
        } else {
            RollbackLog("basing new prediction frame from nothing, since we have no frames yet for generation: "
                        "%d.\n",
                        generation);
            // A generation with no stored input yet is predicted as all zero bits.
            prediction_.Set(nullptr, prediction_.size);
            prediction_.generation = generation;
        }
        // The prediction's frame marks where prediction began; PlaceInput compares inputs that
        // arrive for frames up to it.
        prediction_.frame = frame;
    }
    ROLLBACK_ASSERT(prediction_.frame >= 0);
    *input = prediction_;
    // While predicting, every requested frame gets the same prediction bits, retagged with that
    // frame.
    input->frame = frame;
    RollbackLog("returning prediction frame number %d (%d, %d).\n", frame, prediction_.generation,
                prediction_.frame);
    return false;
}

bool InputQueue::StoredInputForFrame(int32_t frame, GameInput* input) const
{
    // While an error is pending, only frames before the first mispredicted frame may be read.
    ROLLBACK_ASSERT(firstIncorrectFrame_ == GameInput::NullFrame || frame < firstIncorrectFrame_);
    const GameInput& slot = inputs_[Slot(frame)];
    // False when the slot was overwritten by a frame 128 later, never filled, or discarded. The
    // generation is not checked here.
    if (slot.frame != frame)
        return false;
    *input = slot;
    return true;
}

void InputQueue::EndPrediction(int32_t frame)
{
    ROLLBACK_ASSERT(firstIncorrectFrame_ == GameInput::NullFrame || frame <= firstIncorrectFrame_);
    RollbackLog("resetting all prediction errors back to frame %d.\n", frame);
    // Example: a prediction begun at frame 10 ends on EndPrediction(8) or EndPrediction(10) but
    // survives EndPrediction(12). When no prediction runs, only the error is cleared.
    if (prediction_.frame == GameInput::NullFrame || prediction_.frame >= frame) {
        prediction_.frame = GameInput::NullFrame;
        firstIncorrectFrame_ = GameInput::NullFrame;
    }
}

void InputQueue::BeginGeneration(int32_t startFrame, int32_t generation)
{
    RollbackLog("Discard frame in queue %d, start_frame: %d, current_generation: %d.\n", id_, startFrame,
                generation);
    // Walks at most one full ring from startFrame, so each slot is visited at most once.
    for (int32_t frame = startFrame; frame < startFrame + kInputQueueLength; ++frame) {
        GameInput& slot = inputs_[Slot(frame)];
        // The delayed local input can never cover these frames.
        if (frame < startFrame + frameDelay_) {
            RollbackLog("Reset input before frame_delay offset in queue: %d, %d.\n", id_, frame);
            slot.Set(nullptr, prediction_.size);
            slot.generation = generation;
            slot.frame = frame;
            continue;
        }
        // The walk stops at the first slot that does not hold its own frame or already belongs to
        // the new generation. So only an unbroken run of old-generation input is discarded.
        if (slot.frame != frame || slot.generation == generation)
            break;
        if (RollbackLog_Enabled()) {
            char text[512];
            slot.Describe(text, sizeof text, true);
            RollbackLog("Discarding input in queue: %d, %s.\n", id_, text);
        }
        // A discarded slot gets frame -1, so neither StoredInputForFrame nor InputForFrame can
        // match it again.
        std::memset(slot.bits, 0, sizeof slot.bits);
        slot.frame = GameInput::NullFrame;
    }
}

void InputQueue::StoreDelay(int32_t frames)
{
    // A negative value asks for the automatic delay of 5; zero is raised to 1, and anything above
    // 20 is cut to 20.
    if (frames < 0)
        frames = kAutomaticFrameDelay;
    else if (frames == 0)
        frames = 1;
    else if (frames > kMaxFrameDelay)
        frames = kMaxFrameDelay;
    frameDelay_ = frames;
    RollbackLog("frame delay set to %d.\n", frames);
}

void InputQueue::SetFrameDelay(int32_t frames)
{
    if (frames != frameDelay_)
        StoreDelay(frames);
}

void InputQueue::SetFrameDelayGradual(int32_t target)
{
    if (target == frameDelay_)
        return;
    // The step is limited to 5 either way: from a delay of 4, a target of 12 gives 9.
    const int32_t candidate =
        std::clamp(target, frameDelay_ - kGradualDelayStep, frameDelay_ + kGradualDelayStep);
    // Moves smaller than 3 are ignored: from 4, targets 2, 3, 5 and 6 change nothing, while target
    // 1 moves the delay to 1.
    if (candidate - frameDelay_ < kGradualDelayMinimum && frameDelay_ - candidate < kGradualDelayMinimum)
        return;
    StoreDelay(candidate);
}
