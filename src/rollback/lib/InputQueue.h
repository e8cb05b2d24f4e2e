// The per-player store of the last 128 frames of input: applies the local
// frame delay, pads gaps, predicts frames whose input has not arrived and
// notices when a prediction was wrong.
//
// Invariants: frame f lives in slot f mod 128; the queue is either
// confirmed-only (prediction.frame == -1) or predicting, and while predicting
// every request is answered with the prediction. A wrong prediction sets the
// first incorrect frame, which stays until EndPrediction reaches it; the
// owner must roll back before it asks the queue for input again.
// Generations restart the input stream: a generation starts at the frame
// whose number it carries.
#pragma once

#include <cstdint>
#include <vector>

#include "rollback/lib/GameInput.h"

constexpr int kInputQueueLength = 128;
// Frame delays lie in 1..20 once set; gradual changes move at most 5 frames
// and ignore changes below 3.
constexpr int kMaxFrameDelay = 20;
constexpr int kAutomaticFrameDelay = 5;
constexpr int kGradualDelayStep = 5;
constexpr int kGradualDelayMinimum = 3;

class InputQueue {
public:
    void Init(int32_t id, int32_t inputSize);

    // Stores a local or remote input. Answers what was stored: padding inputs
    // first, then the input itself with its delayed frame number; empty when
    // the input was dropped (a frame already covered, after the delay was
    // lowered).
    std::vector<GameInput> PushInput(const GameInput& input);
    // The input to simulate frame with: true when confirmed, false when
    // predicted.
    bool InputForFrame(int32_t generation, int32_t frame, GameInput* input);
    // The stored input of frame: true when its slot holds exactly that frame.
    bool StoredInputForFrame(int32_t frame, GameInput* input) const;
    int32_t GetLastConfirmedFrame() const;
    int32_t FirstMispredictedFrame() const { return firstIncorrectFrame_; }
    void EndPrediction(int32_t frame);
    void BeginGeneration(int32_t startFrame, int32_t generation);
    void SetFrameDelay(int32_t frames);
    void SetFrameDelayGradual(int32_t target);
    int32_t FrameDelay() const { return frameDelay_; }
    bool Predicting() const { return prediction_.frame != GameInput::NullFrame; }

private:
    void PlaceInput(const GameInput& input, int32_t frame);
    void StoreDelay(int32_t frames);

    int32_t id_ = 0;
    uint8_t firstFrame_ = 1;
    int32_t lastUserAddedFrame_ = GameInput::NullFrame;
    int32_t lastUserAddedGeneration_ = 0;
    int32_t lastAddedFrame_ = GameInput::NullFrame;
    int32_t lastAddedGeneration_ = 0;
    int32_t firstIncorrectFrame_ = GameInput::NullFrame;
    int32_t lastFrameRequested_ = 0;
    int32_t frameDelay_ = 0;
    GameInput inputs_[kInputQueueLength];
    GameInput prediction_;
};
