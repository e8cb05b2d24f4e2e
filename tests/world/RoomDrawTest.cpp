// Room drawing over builder-made games loaded through the runner's start-up
// passes: the order of the draw events in a frame, views, the layer hooks and
// walks, the unbalanced surface stack. The device is not started here, so
// only the order of what runs is observed (the graphics suite checks pixels).
#include <string>
#include <vector>

#include "WorldTestSupport.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_RoomSync.h"
#include "graphics/Graphics_Window.h"
#include "shell/Window_X11M.h"
#include "graphics/TexturesM.h"
#include "world/Room_Main.h"
#include "script/Code_Main.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Code_ObjectSlots.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Start.h"

namespace {

using world_test::WorldTest;

std::vector<std::string> g_log;

// kiln_log(): notes the running event's subtype.
void LogEvent(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    g_log.push_back("ev" + std::to_string(g_CurrentEventNumber) + ":" +
                    std::to_string(IsInstance(self) ? self->i_id : -1));
}

// kiln_mark(n): notes a marker (layer scripts).
void Mark(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetUndefined(&result);
    g_log.push_back("script" + std::to_string(GetArgInt32(args, 0)));
}

// kiln_act(): what the layered walk test's draw event does to the room.
void (*g_act)() = nullptr;
void Act(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    g_log.push_back("act");
    if (g_act != nullptr)
        g_act();
}

// Object 0 ("drawer") has every draw event; object 1 ("pre") pre-draw and
// (alone) subtype 65; object 2 ("actor") draws by calling kiln_act.
const char* const kRoomDrawGame =
    "code log\n call.i kiln_log 0\n popz.v\n exit.i\nend\n"
    "code mark1\n push.d 1\n conv.d.v\n call.i kiln_mark 1\n popz.v\n exit.i\nend\n"
    "code mark2\n push.d 2\n conv.d.v\n call.i kiln_mark 1\n popz.v\n exit.i\nend\n"
    "script begin mark1\n"
    "script finish mark2\n"
    "object drawer\n event 8 76 log\n event 8 72 log\n event 8 0 log\n event 8 73 log\n event 8 77 log\n"
    " event 8 74 log\n event 8 64 log\n event 8 75 log\nend\n"
    "object pre\n event 8 76 log\n event 8 65 log\nend\n"
    "code act\n call.i kiln_act 0\n popz.v\n exit.i\nend\n"
    "object actor\n event 8 0 act\nend\n";

int g_surfaceDepth = 0;

class RoomDrawTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        g_log.clear();
        builtins_ = {{"kiln_log", LogEvent}, {"kiln_mark", Mark}, {"kiln_act", Act}};
        g_act = nullptr;
        ASSERT_TRUE(Load(kRoomDrawGame)) << log_;
        ASSERT_TRUE(Script_Prepare());
        Object_CreateEventLists();  // as game start does
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        savedHooks_ = g_RoomDrawHooks;
        savedLayerModel_ = g_WorldLayerModel;
        Display_SetClientSize(1280, 480);
        // With the shell linked in, the window size comes from the window
        // layer's own record rather than the graphics default.
        savedSizes_ = g_WindowSizes;
        g_WindowSizes.currentWidth = 1280;
        g_WindowSizes.currentHeight = 480;
        g_pGraphicsRoom = &room_g_;
        g_CM.Clear();
        g_CM.OnRoomStart();
    }
    void TearDown() override
    {
        g_CM.OnRoomEnd();
        g_CM.Clear();
        g_pGraphicsRoom = nullptr;
        for (CLayer* l = layers_.m_pLayers; l != nullptr; l = l->next)
            SetUndefined(&l->effect);  // the tests' hosts are not counted
        Layer_ClearRoomLayers(&layers_);
        g_RoomDrawHooks = savedHooks_;
        g_WorldLayerModel = savedLayerModel_;
        g_WindowSizes = savedSizes_;
        WorldTest::TearDown();
    }
    CInstance* Visible(int32_t object, float depth = 0)
    {
        CInstance* i = Create(object, depth);
        i->m_instFlags |= IF_VISIBLE;
        return i;
    }
    std::string Id(CInstance* i) { return std::to_string(i->i_id); }

    GraphicsRoom room_g_;
    CRoom layers_;  // the layers drawing walks in the layered tests
    RoomDrawHooks savedHooks_;
    bool savedLayerModel_ = true;
    WindowSizes savedSizes_;
};

TEST_F(RoomDrawTest, AFrameRunsTheDrawEventsInOrderPerVisibleView)
{
    g_WorldLayerModel = false;
    CInstance* d = Visible(0);
    room_g_.viewsEnabled = true;
    room_g_.views[0].visible = true;
    room_g_.views[3].visible = true;
    DrawRoom();
    const std::string i = Id(d);
    const std::vector<std::string> want = {
        "ev76:" + i, "ev72:" + i, "ev0:" + i, "ev73:" + i, "ev72:" + i, "ev0:" + i, "ev73:" + i,
        "ev77:" + i, "ev74:" + i, "ev64:" + i, "ev75:" + i,
    };
    EXPECT_EQ(g_log, want);
}

TEST_F(RoomDrawTest, ViewsOnButNoneVisibleRunOnlyPrePostAndGui)
{
    for (bool layered : {false, true}) {
        g_log.clear();
        g_WorldLayerModel = layered;
        if (!layered)
            Visible(0);
        room_g_.viewsEnabled = true;
        DrawRoom();
        ASSERT_EQ(g_log.size(), 5u) << layered;
        for (size_t k = 0; k < 5; k++)
            EXPECT_EQ(g_log[k].substr(0, 5), std::vector<std::string>({"ev76:", "ev77:", "ev74:", "ev64:", "ev75:"})[k]);
    }
}

TEST_F(RoomDrawTest, RoomsWithoutViewsDrawInstancesDeepestFirst)
{
    g_WorldLayerModel = false;
    CInstance* near = Visible(0, -5);
    CInstance* far = Visible(0, 10);
    CInstance* hidden = Create(0, 0);
    hidden->m_instFlags &= ~IF_VISIBLE;
    Room_PerformDrawEvent(ViewCullRect, 8, 0);
    EXPECT_EQ(g_log, (std::vector<std::string>{"ev0:" + Id(far), "ev0:" + Id(near)}));
}

TEST_F(RoomDrawTest, PortScaleAndMappingsOfTheVisibleViews)
{
    g_WorldLayerModel = false;
    room_g_.viewsEnabled = true;
    room_g_.views[0] = {};
    room_g_.views[0].visible = true;
    room_g_.views[0].portX = 0, room_g_.views[0].portWidth = 640, room_g_.views[0].portHeight = 480;
    room_g_.views[1] = room_g_.views[0];
    room_g_.views[1].portX = 640;
    Room_UpdateViews();
    EXPECT_EQ(g_PortScaleX, 1.0f);
    EXPECT_EQ(g_PortScaleY, 1.0f);
    EXPECT_TRUE(GR_View_GetPortMapping(1)->active);
    EXPECT_FALSE(GR_View_GetPortMapping(2)->active);
    // Ports of no extent keep the scale at 1 instead of dividing by zero.
    room_g_.views[0].portWidth = room_g_.views[1].portWidth = 0;
    room_g_.views[1].portX = 0;
    Room_UpdateViews();
    EXPECT_EQ(g_PortScaleX, 1.0f);
}

TEST_F(RoomDrawTest, AViewFollowsAnInstanceTenPixelsPastItsBorder)
{
    g_WorldLayerModel = false;
    CInstance* d = Visible(0);
    d->i_x = 122;  // 10 left of the left border (100 + 32)
    d->i_y = 50;
    room_g_.width = room_g_.height = 1000;
    room_g_.viewsEnabled = true;
    for (int speed : {-1, 4}) {
        GraphicsRoomView& v = room_g_.views[0];
        v = GraphicsRoomView{};
        v.visible = true;
        v.viewX = 100;
        v.viewWidth = 320;
        v.viewHeight = 240;
        v.borderX = 32;
        v.borderY = 0;
        v.speedX = speed;
        v.object = d->i_id;
        Room_UpdateViews();
        EXPECT_EQ(v.viewX, speed < 0 ? 90.0f : 96.0f) << speed;
    }
}

TEST_F(RoomDrawTest, AnUnbalancedSurfaceStackIsReportedUnwoundAndTheNextFrameDraws)
{
    g_WorldLayerModel = false;
    Visible(0);
    g_RoomDrawHooks.surfaceStackDepth = [] { return g_surfaceDepth; };
    g_RoomDrawHooks.surfaceResetTarget = [] { --g_surfaceDepth; };
    g_surfaceDepth = 2;
    const bool savedProbe = g_ErrorProbeMode;
    g_ErrorProbeMode = true;
    g_ErrorFlag = false;
    DrawRoom();
    g_ErrorProbeMode = savedProbe;
    EXPECT_TRUE(g_ErrorFlag);
    g_ErrorFlag = false;
    EXPECT_EQ(g_surfaceDepth, 0);
    EXPECT_EQ(g_log.back().substr(0, 5), "ev77:");  // no GUI events after it
    g_log.clear();
    DrawRoom();
    EXPECT_EQ(g_log.back().substr(0, 5), "ev75:");
}

TEST_F(RoomDrawTest, TheSingleObjectShortcutEndsOnceALayerScriptIndexRan)
{
    g_WorldLayerModel = true;
    CInstance* p = Visible(1);
    CLayer* one = Layer_Create(&layers_, 0, "one");
    CLayer* two = Layer_Create(&layers_, 100, "two");
    Layer_AddInstance(&layers_, one, p);
    static int host;
    for (CLayer* l : {one, two}) {
        l->effect.kind = VALUE_OBJECT;
        l->effect.pObj = reinterpret_cast<VXObjectBase*>(&host);
    }
    room_g_.layerRoom = &layers_;
    g_RoomDrawHooks.effectMethod = [](void*, const char* method, int32_t id) {
        g_log.push_back(std::string(method) + ":" + std::to_string(id));
    };
    const std::string a = std::to_string(one->id), b = std::to_string(two->id);
    if (Room_LayerScriptInstanceExists())
        GTEST_SKIP() << "a layer script ran earlier in this process";
    Room_PerformDrawEvent(ViewCullRect, 8, 65);
    EXPECT_EQ(g_log, (std::vector<std::string>{"layer_begin:" + a, "ev65:" + Id(p), "layer_end:" + a}));
    RValue script;
    SetReal(&script, FindScriptByName("begin"));
    g_log.clear();
    Layer_RunScript(two->id, script, 8, 0);
    Room_PerformDrawEvent(ViewCullRect, 8, 65);
    EXPECT_EQ(g_log, (std::vector<std::string>{"script1", "layer_begin:" + b, "layer_end:" + b, "layer_begin:" + a,
                                               "ev65:" + Id(p), "layer_end:" + a}));
}

TEST_F(RoomDrawTest, LayerHooksRunInOrderAroundTheElements)
{
    g_WorldLayerModel = true;
    CInstance* d = Visible(0);
    CLayer* layer = Layer_Create(&layers_, 0, "hooks");
    static int host;
    layer->effect.kind = VALUE_OBJECT;
    layer->effect.pObj = reinterpret_cast<VXObjectBase*>(&host);
    layer->shader = 3;
    SetReal(&layer->beginScript, FindScriptByName("begin"));
    SetReal(&layer->endScript, FindScriptByName("finish"));
    Layer_AddInstance(&layers_, layer, d);
    room_g_.layerRoom = &layers_;
    g_RoomDrawHooks.effectMethod = [](void*, const char* method, int32_t id) {
        g_log.push_back(std::string(method) + ":" + std::to_string(id));
    };
    g_RoomDrawHooks.shaderSet = [](int32_t s) { g_log.push_back("shader" + std::to_string(s)); };
    g_RoomDrawHooks.shaderReset = [] { g_log.push_back("shader_reset"); };
    Room_DrawLayers(ViewCullRect);
    const std::string id = std::to_string(layer->id);
    EXPECT_EQ(g_log, (std::vector<std::string>{"layer_begin:" + id, "shader3", "script1", "ev0:" + Id(d), "script2",
                                               "shader_reset", "layer_end:" + id}));
}

TEST_F(RoomDrawTest, ADeactivatedInstanceEndsItsLayersWalk)
{
    g_WorldLayerModel = true;
    CInstance* a = Visible(0);
    CInstance* b = Visible(0);
    CLayer* layer = Layer_Create(&layers_, 0, nullptr);
    Layer_AddInstance(&layers_, layer, b);
    Layer_AddInstance(&layers_, layer, a);  // a leads
    a->m_instFlags |= IF_DEACTIVATED;
    room_g_.layerRoom = &layers_;
    Room_DrawLayers(ViewCullRect);
    EXPECT_TRUE(g_log.empty());
}

// A draw event that destroys its own layer (its records go back to the
// pools), makes a layer at a new depth (which takes the released layer record
// at once) and deactivates an instance further on: the walk draws nothing of
// the released layer and goes on with the layers nearer than it.
TEST_F(RoomDrawTest, TheLayerWalkSurvivesDrawEventsThatChangeTheLayers)
{
    g_WorldLayerModel = true;
    CInstance* actor = Visible(2);
    CInstance* gone = Visible(0);
    CInstance* made = Visible(0);
    CInstance* near = Visible(0);
    CInstance* hidden = Visible(0);
    CLayer* deep = Layer_Create(&layers_, 100, "deep");
    CLayer* front = Layer_Create(&layers_, 0, "front");
    Layer_AddInstance(&layers_, deep, gone);
    Layer_AddInstance(&layers_, deep, actor);  // draws first
    Layer_AddInstance(&layers_, front, hidden);
    Layer_AddInstance(&layers_, front, near);
    room_g_.layerRoom = &layers_;
    static CRoom* room;
    static CInstance *s_made, *s_hidden;
    static int32_t deepId;
    room = &layers_;
    s_made = made;
    s_hidden = hidden;
    deepId = deep->id;
    g_act = [] {
        // The released elements' instances are destroyed by the layer.
        Layer_Destroy(room, deepId);
        CLayer* middle = Layer_Create(room, 50, "middle");
        Layer_AddInstance(room, middle, s_made);
        s_hidden->m_instFlags |= IF_DEACTIVATED | IF_IN_DEACTIVATED_LIST;
        Layer_UpdateInstanceOrder(room, s_hidden);
    };
    Room_DrawLayers(ViewCullRect);
    EXPECT_EQ(g_log, (std::vector<std::string>{"act", "ev0:" + Id(made), "ev0:" + Id(near)}));
    EXPECT_EQ(Layer_FindById(&layers_, deepId), nullptr);
    EXPECT_EQ(Layer_FindByName(&layers_, "middle")->depth, 50);
    g_act = nullptr;
}

TEST_F(RoomDrawTest, WithTheClearFlagAndNoPreDrawEventNothingClearsInTheWalk)
{
    g_WorldLayerModel = false;
    EXPECT_FALSE(Room_PerformDrawEventWithClear(ViewCullRect, 8, 76, true));
    Visible(1);
    EXPECT_TRUE(Room_PerformDrawEventWithClear(ViewCullRect, 8, 76, true));
}

bool IsLive(const VXObjectBase* object)
{
    for (int32_t i = 0; i < g_ObjectSlots.m_capacity; ++i)
        if (g_ObjectSlots.m_slots[i] == object)
            return true;
    return false;
}

// A method held only by a camera's script is kept by a collection; once the
// camera is gone it is not.
TEST_F(RoomDrawTest, AMethodValuedCameraScriptSurvivesACollection)
{
    CCamera* cam = g_CM.CreateCamera();
    RValue held, loose;
    MakeMethodValue(&held);
    MakeMethodValue(&loose);
    VXObjectBase* heldObject = held.pObj;
    VXObjectBase* looseObject = loose.pObj;
    cam->SetBeginScript(held);
    SetUndefined(&held);
    SetUndefined(&loose);
    GC_CollectAll();
    EXPECT_TRUE(IsLive(heldObject));
    EXPECT_FALSE(IsLive(looseObject)) << "the collection ran";
    g_CM.DestroyCamera(cam->id);
    GC_CollectAll();
    EXPECT_FALSE(IsLive(heldObject));
}

// Particle systems (a seam of the particle unit) join the merge: before an
// instance only when strictly deeper, before a tile when at least as deep.
TEST_F(RoomDrawTest, ParticleSystemsMergeWithInstancesAndTiles)
{
    g_WorldLayerModel = false;
    CInstance* d = Visible(0, 10);
    room_g_.tiles = {GraphicsTile{}};
    room_g_.tiles[0].depth = 10;
    room_g_.tiles[0].width = room_g_.tiles[0].height = 4;
    g_RoomDrawHooks.drawTile = [](const GraphicsTile&) { g_log.push_back("tile"); };
    g_RoomDrawHooks.particleDepthBelow = [](float above, float* depth) {
        for (float p : {20.0f, 10.0f})
            if (p < above) {
                *depth = p;
                return true;
            }
        return false;
    };
    g_RoomDrawHooks.particleDrawAtDepth = [](float depth) { g_log.push_back("p" + std::to_string(int(depth))); };
    DrawTheRoom(CullRect{0, 0, 100, 100});
    const std::string i = Id(d);
    EXPECT_EQ(g_log, (std::vector<std::string>{"ev72:" + i, "p20", "ev0:" + i, "p10", "tile", "ev73:" + i}));
}

// An older-format room started from the game data: its runtime tiles are
// sorted by descending depth (the world's list too) and merged with the
// instances; at equal depth the instance is drawn first, and a tile outside
// the culling rectangle is not handed to the drawer. The tile drawer stands
// in for the background unit.
class LegacyRoomDrawTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        g_log.clear();
        savedHooks_ = g_RoomDrawHooks;
        savedLayerModel_ = g_WorldLayerModel;
        builtins_ = {{"kiln_log", LogEvent}};
    }
    void TearDown() override
    {
        Room_EndRoom();
        Graphics_SyncRoom();
        // The loaded room definitions belong to the test: nothing else frees them.
        Room_End();
        g_RoomDrawHooks = savedHooks_;
        g_WorldLayerModel = savedLayerModel_;
        WorldTest::TearDown();
    }
    RoomDrawHooks savedHooks_;
    bool savedLayerModel_ = true;
};

TEST_F(LegacyRoomDrawTest, TilesAndInstancesMergeByDepthWithTheInstanceFirstAtEqualDepth)
{
    ASSERT_TRUE(Load("code log\n call.i kiln_log 0\n popz.v\n exit.i\nend\n"
                     "object drawer\n depth 100\n visible 1\n event 8 0 log\nend\n"
                     "room r\n size 320 240\n"
                     " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                     " tile 0 0 1 0 0 16 16 100 10000001 1 1 0xFFFFFFFF\n"
                     " tile 0 0 1 0 0 16 16 50 10000003 1 1 0xFFFFFFFF\n"
                     " tile 5000 0 1 0 0 16 16 40 10000004 1 1 0xFFFFFFFF\n"
                     " tile 0 0 1 0 0 16 16 200 10000002 1 1 0xFFFFFFFF\nend\n"))
        << log_;
    g_WorldLayerModel = false;
    ASSERT_TRUE(Room_StartRoom(0, true));
    g_RoomDrawHooks.sortTiles = Graphics_SortRoomTiles;
    g_RoomDrawHooks.drawTile = [](const GraphicsTile& t) { g_log.push_back("tile" + std::to_string(t.id % 100)); };
    Graphics_SyncRoom();
    ASSERT_NE(g_pGraphicsRoom, nullptr);
    g_log.clear();
    DrawRoom();
    EXPECT_EQ(g_log, (std::vector<std::string>{"tile2", "ev0:100001", "tile1", "tile3"}));
    const CRoom* room = Room_Current();
    ASSERT_EQ(room->m_tiles.size(), 4u);
    EXPECT_EQ(room->m_tiles[0].id, 10000002);
    EXPECT_EQ(room->m_tiles[3].id, 10000004);
}

}  // namespace
