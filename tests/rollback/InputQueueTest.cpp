// Inputs of one frame, their bits and text, and the per-player input queue:
// frame delay and padding, prediction and its errors, generations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rollback/CounterGame.h"
#include "rollback/lib/BitVector.h"
#include "rollback/lib/GameInput.h"
#include "rollback/lib/InputQueue.h"

namespace {

// A one-byte input, in the order the queue's log lines give them.
GameInput Input(int32_t generation, int32_t frame, uint8_t bits) { return rollback_test::Byte(bits, generation, frame); }

struct Stored {
    int32_t generation, frame;
    uint8_t bits;
};

std::vector<Stored> Summary(const std::vector<GameInput>& inputs)
{
    std::vector<Stored> out;
    for (const GameInput& input : inputs)
        out.push_back({input.generation, input.frame, input.bits[0]});
    return out;
}

bool operator==(const Stored& a, const Stored& b)
{
    return a.generation == b.generation && a.frame == b.frame && a.bits == b.bits;
}

void PrintTo(const Stored& s, std::ostream* os) { *os << "(" << s.generation << ", " << s.frame << ", " << int(s.bits) << ")"; }

// A queue of 1-byte inputs with frames 0..count-1 of generation 0 pushed,
// input of frame f = f + 1.
void Fill(InputQueue* queue, int32_t count)
{
    for (int32_t f = 0; f < count; ++f)
        queue->PushInput(Input(0, f, static_cast<uint8_t>(f + 1)));
}

} // namespace

TEST(InputQueueTest, FrameDelayPadsAndDrops)
{
    // Delay 2: frame 0 is stored at frame 2 after two padding frames that copy
    // the empty slots before them.
    InputQueue queue;
    queue.Init(0, 1);
    queue.SetFrameDelay(2);
    EXPECT_EQ(Summary(queue.PushInput(Input(0, 0, 0x07))),
              (std::vector<Stored>{{-1, 0, 0}, {-1, 1, 0}, {0, 2, 0x07}}));
    EXPECT_EQ(queue.GetLastConfirmedFrame(), 2);
    GameInput stored;
    ASSERT_TRUE(queue.StoredInputForFrame(2, &stored));
    EXPECT_EQ(stored.bits[0], 0x07);
    EXPECT_EQ(Summary(queue.PushInput(Input(0, 1, 0x08))), (std::vector<Stored>{{0, 3, 0x08}}));

    // Raised to 4: the gap is filled with copies of the previous input.
    queue.SetFrameDelay(4);
    EXPECT_EQ(Summary(queue.PushInput(Input(0, 2, 0x09))),
              (std::vector<Stored>{{0, 4, 0x08}, {0, 5, 0x08}, {0, 6, 0x09}}));
    // Lowered to 2: the next two inputs are behind the expected frame and dropped.
    queue.SetFrameDelay(2);
    EXPECT_TRUE(queue.PushInput(Input(0, 3, 0x0A)).empty());
    EXPECT_TRUE(queue.PushInput(Input(0, 4, 0x0B)).empty());
    EXPECT_EQ(Summary(queue.PushInput(Input(0, 5, 0x0C))), (std::vector<Stored>{{0, 7, 0x0C}}));
}

TEST(InputQueueTest, FrameDelaySettings)
{
    struct Case {
        const char* name;
        int32_t from, request;
        bool gradual;
        int32_t expected;
    } cases[] = {
        {"negative is automatic", 0, -1, false, 5},
        {"zero is one", 3, 0, false, 1},
        {"capped", 0, 25, false, 20},
        {"within range", 0, 7, false, 7},
        {"gradual moves at most five", 2, 12, true, 7},
        {"gradual down at most five", 19, 1, true, 14},
        {"gradual ignores small changes", 7, 8, true, 7},
        {"gradual takes three", 7, 4, true, 4},
    };
    for (const Case& c : cases) {
        InputQueue queue;
        queue.Init(0, 1);
        queue.SetFrameDelay(c.from);
        if (c.gradual)
            queue.SetFrameDelayGradual(c.request);
        else
            queue.SetFrameDelay(c.request);
        EXPECT_EQ(queue.FrameDelay(), c.expected) << c.name;
    }
}

TEST(InputQueueTest, PredictionRepeatsTheLastInputUntilTheRealOneArrives)
{
    struct Case {
        const char* name;
        uint8_t arriving;       // real input of frame 3 (the prediction is 3, frame 2's input)
        int32_t firstIncorrect;
        bool stillPredicting;
    } cases[] = {
        {"matching input ends the prediction", 3, -1, false},
        {"contradicting input marks the frame", 9, 3, true},
    };
    for (const Case& c : cases) {
        InputQueue queue;
        queue.Init(1, 1);
        Fill(&queue, 3);
        GameInput input;
        EXPECT_TRUE(queue.InputForFrame(0, 2, &input)) << c.name;
        EXPECT_EQ(input.bits[0], 3) << c.name;
        EXPECT_FALSE(queue.InputForFrame(0, 3, &input)) << c.name;
        EXPECT_EQ(input.bits[0], 3) << c.name;
        EXPECT_EQ(input.frame, 3) << c.name;
        EXPECT_TRUE(queue.Predicting()) << c.name;

        queue.PushInput(Input(0, 3, c.arriving));
        EXPECT_EQ(queue.FirstMispredictedFrame(), c.firstIncorrect) << c.name;
        EXPECT_EQ(queue.Predicting(), c.stillPredicting) << c.name;
        if (c.firstIncorrect != -1) {
            // The rollback ends the prediction; the real input is answered then.
            queue.EndPrediction(3);
            EXPECT_EQ(queue.FirstMispredictedFrame(), -1) << c.name;
            EXPECT_TRUE(queue.InputForFrame(0, 3, &input)) << c.name;
            EXPECT_EQ(input.bits[0], c.arriving) << c.name;
        }
    }
}

TEST(InputQueueTest, PredictionFollowsLaterRequestsAndEndsAtTheLastOne)
{
    InputQueue queue;
    queue.Init(1, 1);
    Fill(&queue, 2);
    GameInput input;
    EXPECT_FALSE(queue.InputForFrame(0, 2, &input));
    EXPECT_FALSE(queue.InputForFrame(0, 3, &input));
    queue.PushInput(Input(0, 2, 2));
    EXPECT_TRUE(queue.Predicting());  // frame 3 was asked for too
    // While predicting even an arrived frame is answered with the prediction.
    EXPECT_FALSE(queue.InputForFrame(0, 3, &input));
    queue.PushInput(Input(0, 3, 2));
    EXPECT_FALSE(queue.Predicting());
    EXPECT_EQ(queue.FirstMispredictedFrame(), -1);
}

TEST(InputQueueTest, NewGenerationResetsAndDiscardsFrames)
{
    InputQueue queue;
    queue.Init(0, 1);
    queue.SetFrameDelay(1);
    Fill(&queue, 10);  // stored frames 0..10 (frame 0 is padding)
    queue.BeginGeneration(8, 8);
    GameInput input;
    // Before the delay offset: an empty input of the new generation.
    ASSERT_TRUE(queue.StoredInputForFrame(8, &input));
    EXPECT_EQ(input.generation, 8);
    EXPECT_EQ(input.bits[0], 0);
    // From there on the old generation's frames are gone.
    EXPECT_FALSE(queue.StoredInputForFrame(9, &input));
    EXPECT_FALSE(queue.StoredInputForFrame(10, &input));
    ASSERT_TRUE(queue.StoredInputForFrame(7, &input));
    EXPECT_EQ(input.bits[0], 7);
    // The new generation's first input starts at its own number.
    EXPECT_EQ(Summary(queue.PushInput(Input(8, 8, 0x21))), (std::vector<Stored>{{8, 8, 0}, {8, 9, 0x21}}));
    // A generation without inputs yet is predicted as zeros of that generation.
    EXPECT_FALSE(queue.InputForFrame(12, 12, &input));
    EXPECT_EQ(input.generation, 12);
    EXPECT_EQ(input.bits[0], 0);
}

TEST(InputQueueTest, BitsAndText)
{
    uint8_t bytes[4] = {};
    int offset = 3;
    BitVector_WriteNibble(bytes, 0x0D, &offset);
    EXPECT_EQ(bytes[0], 0x68);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(offset, 11);
    BitVector_SetBit(bytes, &offset);
    BitVector_WriteNibble(bytes, 0xA5, &offset);
    EXPECT_EQ(offset, 20);
    offset = 3;
    EXPECT_EQ(BitVector_ReadNibble(bytes, &offset), 0x0D);
    EXPECT_EQ(BitVector_ReadBit(bytes, &offset), 1);
    EXPECT_EQ(BitVector_ReadNibble(bytes, &offset), 0xA5);
    offset = 11;
    BitVector_ClearBit(bytes, &offset);
    offset = 11;
    EXPECT_EQ(BitVector_ReadBit(bytes, &offset), 0);

    char text[128];
    GameInput input = Input(2, 17, 0x05);
    input.Describe(text, sizeof text, false);
    EXPECT_STREQ(text, "(size:1, bits: 10100000)");
    const uint8_t two[2] = {0x80, 0x01};
    input.Set(two, 2);
    input.generation = 2;
    input.frame = 17;
    const size_t left = input.Describe(text, sizeof text, true);
    EXPECT_STREQ(text, "(gen: 2, frame: 17, size: 2, bits: 00000001 10000000)");
    EXPECT_EQ(left, sizeof text - std::strlen(text));
    // A short buffer cuts the text and stays terminated.
    char small[8];
    EXPECT_EQ(input.Describe(small, sizeof small, true), 1u);
    EXPECT_STREQ(small, "(gen: 2");
}

TEST(InputQueueTest, SameAsComparesWhatItIsAsked)
{
    const GameInput a = Input(0, 4, 0x11);
    EXPECT_TRUE(a.SameAs(Input(0, 4, 0x11), false));
    EXPECT_FALSE(a.SameAs(Input(1, 4, 0x11), false));
    EXPECT_FALSE(a.SameAs(Input(0, 5, 0x11), false));
    EXPECT_TRUE(a.SameAs(Input(1, 5, 0x11), true));
    EXPECT_FALSE(a.SameAs(Input(0, 4, 0x12), true));
}
