// The graphics record of the current room against the world's room: the
// world's changes reach the record, the graphics side's changes (view
// built-ins, view following) reach the world, a new room is copied whole,
// and a layered room's layers are copied in depth order.
#include <gtest/gtest.h>

#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_RoomSync.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Start.h"

namespace {

class RoomSync : public ::testing::Test {
protected:
    void SetUp() override { Graphics_ForgetRoom(); }
    void TearDown() override
    {
        Room_SetCurrent(nullptr);
        Graphics_SyncRoom();
        RoomCurrentIndex = savedIndex_;
    }
    int32_t savedIndex_ = RoomCurrentIndex;
};

TEST_F(RoomSync, ChangesGoBothWaysAndANewRoomIsCopiedWhole)
{
    Room_SetCurrent(nullptr);
    Graphics_SyncRoom();
    EXPECT_EQ(g_pGraphicsRoom, nullptr);

    CRoom a;
    a.m_width = 320;
    a.m_colour = 0x0000FF;
    a.m_viewsEnabled = true;
    a.m_pViews[1]->visible = true;
    a.m_pViews[1]->viewX = 40;
    RoomCurrentIndex = 0;
    Room_SetCurrent(&a);
    Graphics_SyncRoom();
    ASSERT_NE(g_pGraphicsRoom, nullptr);
    EXPECT_EQ(g_pGraphicsRoom->width, 320);
    EXPECT_EQ(g_pGraphicsRoom->colour, 0x0000FFu);
    EXPECT_TRUE(g_pGraphicsRoom->viewsEnabled);
    EXPECT_TRUE(g_pGraphicsRoom->views[1].visible);
    EXPECT_EQ(g_pGraphicsRoom->views[1].viewX, 40.0f);
    EXPECT_EQ(g_pGraphicsRoom->layerRoom->m_pLayers, nullptr);

    // The world changes the colour (background_colour), the graphics side a
    // view (view built-ins, following): each reaches the other.
    a.m_colour = 0x00FF00;
    g_pGraphicsRoom->views[1].viewX = 72;
    g_pGraphicsRoom->views[1].portWidth = 100;
    Graphics_SyncRoom();
    EXPECT_EQ(g_pGraphicsRoom->colour, 0x00FF00u);
    EXPECT_EQ(a.m_pViews[1]->viewX, 72.0f);
    EXPECT_EQ(a.m_pViews[1]->portWidth, 100);
    // Both sides changed one field: the world's value wins.
    a.m_pViews[1]->viewY = 5;
    g_pGraphicsRoom->views[1].viewY = 9;
    Graphics_SyncRoom();
    EXPECT_EQ(a.m_pViews[1]->viewY, 5.0f);
    EXPECT_EQ(g_pGraphicsRoom->views[1].viewY, 5.0f);

    // Another room index with the same room: copied whole, nothing of the
    // record's own values goes back.
    g_pGraphicsRoom->views[1].viewX = 500;
    RoomCurrentIndex = 1;
    Graphics_SyncRoom();
    EXPECT_EQ(g_pGraphicsRoom->views[1].viewX, 72.0f);
    EXPECT_EQ(a.m_pViews[1]->viewX, 72.0f);
}

// Layers are not copied: drawing reads the world room's own lists, so a
// layer made after the sync is seen at once.
TEST_F(RoomSync, TheRecordLeadsToTheRoomsOwnLayers)
{
    CRoom room;
    RoomCurrentIndex = 0;
    Room_SetCurrent(&room);
    Graphics_SyncRoom();
    ASSERT_NE(g_pGraphicsRoom, nullptr);
    EXPECT_EQ(g_pGraphicsRoom->layerRoom, &room);
    CLayer* back = Layer_Create(&room, 100, "back");
    CLayer* front = Layer_Create(&room, -100, "front");
    EXPECT_EQ(g_pGraphicsRoom->layerRoom->m_pLayers, front);
    EXPECT_EQ(g_pGraphicsRoom->layerRoom->m_pLayersTail, back);
    Layer_ClearRoomLayers(&room);
    Room_SetCurrent(nullptr);
    Graphics_SyncRoom();
    EXPECT_EQ(g_pGraphicsRoom, nullptr);
}

} // namespace
