// The per-step update of sequence elements on a room's layer: the head
// advances by the sequence's rate (per second against the game speed), a
// head set beyond the length is folded back by the loop mode, a paused
// element changed by script is evaluated once without advancing (and
// queues none of the keys), and a finished one-shot is left alone by later
// updates.
#include <gtest/gtest.h>

#include "sequence/SequenceTestSupport.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/World_Step.h"

namespace {

using namespace sequence_test;

class SequenceElementUpdateTest : public SequenceTest {
protected:
    void SetUp() override
    {
        SequenceTest::SetUp();
        savedHooks_ = LayerHooks;
        savedFps_ = SequencePlayback_GameFps;
        savedModel_ = g_WorldLayerModel;
        g_WorldLayerModel = true;
        LayerHooks.newSequenceInstance = [](CLayerSequenceElement* e) {
            CSequenceInstance* inst = g_SequenceManager.NewInstance();
            inst->sequenceIndex = e->sequenceIndex;
            inst->headPosition = e->headPosition;
            return inst->slotIndex;
        };
        LayerHooks.freeSequenceInstance = [](int32_t index) {
            g_SequenceManager.FreeInstance(g_SequenceManager.GetInstance(index));
        };
        LayerHooks.sequenceObjectEvent = nullptr;
        SequencePlayback_GameFps = [] { return 60.0; };
    }
    void TearDown() override
    {
        Layer_ClearRoomLayers(&room_);
        LayerHooks = savedHooks_;
        SequencePlayback_GameFps = savedFps_;
        g_WorldLayerModel = savedModel_;
        SequenceTest::TearDown();
    }
    // A realised element of sequence 0 on a layer of the room: its instance.
    CSequenceInstance* Element(CLayerSequenceElement** element = nullptr)
    {
        CLayer* layer = Layer_Create(&room_, 0, "Seq");
        auto* e = static_cast<CLayerSequenceElement*>(Layer_NewElement(LAYER_ELEMENT_SEQUENCE));
        e->sequenceIndex = 0;
        Layer_AddNewElement(&room_, layer, e, true);
        if (element != nullptr)
            *element = e;
        return g_SequenceManager.GetInstance(e->instanceIndex);
    }
    CRoom room_;
    LayerHooksT savedHooks_;
    double (*savedFps_)() = nullptr;
    bool savedModel_ = false;
};

TEST_F(SequenceElementUpdateTest, HeadsAdvanceByTheRateAndFoldBackIntoTheLength)
{
    ASSERT_TRUE(Load("sequence s\n length 60\n playback 1\n speed 30\n speed_type 0\nend\n"));
    CSequenceInstance* inst = Element();
    ASSERT_NE(inst, nullptr);
    UpdateSequenceElements(&room_);
    EXPECT_FLOAT_EQ(inst->headPosition, 0.5f) << "30 per second in a 60-step game";
    EXPECT_TRUE(inst->started);
    inst->headPosition = 75;
    UpdateSequenceElements(&room_);
    EXPECT_FLOAT_EQ(inst->headPosition, 15.5f) << "75 folds to 15, plus the step";
    EXPECT_TRUE(inst->wrapped);
}

TEST_F(SequenceElementUpdateTest, PausedElementsChangedByScriptAreEvaluatedOnceWithoutAdvancing)
{
    ASSERT_TRUE(Load("sequence s\n length 60\n playback 1\n speed 1\n speed_type 1\nend\n"));
    CLayerSequenceElement* e = nullptr;
    CSequenceInstance* inst = Element(&e);
    UpdateSequenceElements(&room_);
    ASSERT_FLOAT_EQ(inst->headPosition, 1);
    inst->paused = true;
    UpdateSequenceElements(&room_);
    EXPECT_FLOAT_EQ(inst->headPosition, 1) << "paused";
    e->x = 40;
    e->refreshFlags = SEQ_REFRESH_POSITION;
    inst->previousHeadPosition = -7;
    UpdateSequenceElements(&room_);
    EXPECT_FLOAT_EQ(inst->headPosition, 1) << "not advanced";
    EXPECT_FLOAT_EQ(inst->previousHeadPosition, 1) << "but evaluated";
    EXPECT_EQ(e->refreshFlags, 0u);
    inst->previousHeadPosition = -7;
    UpdateSequenceElements(&room_);
    EXPECT_EQ(inst->previousHeadPosition, -7) << "skipped once the change is taken";
}

TEST_F(SequenceElementUpdateTest, AFinishedOneShotIsLeftAloneByLaterUpdates)
{
    ASSERT_TRUE(Load("sequence s\n length 60\n playback 0\n speed 1\n speed_type 1\nend\n"));
    CSequenceInstance* inst = Element();
    UpdateSequenceElements(&room_);
    inst->headPosition = 59.5f;
    UpdateSequenceElements(&room_);
    EXPECT_FLOAT_EQ(inst->headPosition, 60);
    EXPECT_TRUE(inst->finished);
    EXPECT_TRUE(inst->wrapped);
    inst->headPosition = 30;
    UpdateSequenceElements(&room_);
    EXPECT_FLOAT_EQ(inst->headPosition, 30) << "finished: not advanced, not folded";
}

TEST_F(SequenceElementUpdateTest, KeysCrossedArePendingOnlyWhilePlaying)
{
    // A message key and a moment key without a function, both at frame 1.
    ASSERT_TRUE(Load("sequence s\n length 60\n playback 1\n speed 1\n speed_type 1\n"
                     " message 1 0 ch 0 \"m\"\n moment 1 0 ch 0\nend\n"));
    CLayerSequenceElement* e = nullptr;
    CSequenceInstance* inst = Element(&e);
    UpdateSequenceElements(&room_);
    EXPECT_EQ(SequenceEvents_PendingMessages(), 0) << "0 to 1 stops short of the key";
    UpdateSequenceElements(&room_);
    EXPECT_EQ(SequenceEvents_PendingMessages(), 1) << "1 to 2 leaves it";
    EXPECT_EQ(SequenceEvents_PendingMoments(), 1) << "dispatched: a moment without a function does nothing";
    // Paused and moved by script: evaluated, nothing queued.
    inst->headPosition = 1;
    inst->paused = true;
    e->refreshFlags = SEQ_REFRESH_POSITION;
    UpdateSequenceElements(&room_);
    EXPECT_EQ(SequenceEvents_PendingMessages(), 0);
    EXPECT_EQ(SequenceEvents_PendingMoments(), 0);
}

} // namespace
