// Effect instances without a graphics device: parameter values written onto
// the host by type and count (stored layer data and definition defaults),
// the parameter operations, the step of the effects on a room's layers (an
// effect shared by two layers steps once; disabled or invisible layers do
// not step theirs), the room broadcast, and game start's set-up of a layer's
// stored effect data, where a filter whose shader is missing gives no effect.
#include <cstring>

#include "SpriteTestSupport.h"
#include "assets/Effect_Manager.h"
#include "script/Code_Array.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"

namespace sprite_test {
namespace {

int g_steps = 0;
int g_roomEnds = 0;

void F_CountStep(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    ++g_steps;
}

void F_CountRoomEnd(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    ++g_roomEnds;
}

VXObjectBase* NewHost()
{
    RValue v;
    MakeStructValue(&v);
    InitGenericObject(v.pObj);
    v.pObj->AddObject("step", JS_MakeFunctionObject(F_CountStep, 0, false), JS_ATTR_ALL);
    v.pObj->AddObject("room_end", JS_MakeFunctionObject(F_CountRoomEnd, 0, false), JS_ATTR_ALL);
    GC_AddRoot(v.pObj);
    return v.pObj;
}

class EffectInstanceTest : public SpriteTest {
protected:
    void TearDown() override
    {
        Effects_End();
        Room_End();  // the layers let go of their collector proxies first
        for (VXObjectBase* o : roots_)
            GC_RemoveRoot(o);
        Effects_ClearDefinitions();
        SpriteTest::TearDown();
    }
    EffectInstance* NewInstance(const char* json)
    {
        auto* definition = new EffectDefinition();
        EXPECT_TRUE(EffectDef_ParseJSON(definition, json));
        Effects_AddDefinition(definition->name, definition);
        auto* instance = new EffectInstance(NewHost(), definition);
        GC_AddRoot(instance);
        roots_.push_back(instance);
        roots_.push_back(instance->m_host);
        return instance;
    }
    std::vector<VXObjectBase*> roots_;
};

const char* const kDefinition =
    R"({"name":"fx_t","type":"filter","parameters":[)"
    R"({"name":"g_Amount","type":"float","elements":1,"default":0.5},)"
    R"({"name":"g_Pair","type":"float","elements":2,"defaults":[1,2]},)"
    R"({"name":"g_On","type":"bool","elements":1,"default":true},)"
    R"({"name":"g_Tex","type":"sampler","elements":1,"default":"spr_a"}]})";

TEST_F(EffectInstanceTest, ParameterValuesFollowTypeAndCount)
{
    ASSERT_TRUE(LoadSprites("sprite spr_a\n size 4 4\nend\n"));
    EffectInstance* fx = NewInstance(kDefinition);
    for (int32_t i = 0; i < fx->m_definition->parameterCount; ++i) {
        const EffectParameterDef& p = fx->m_definition->parameters[i];
        fx->WriteParameterValue(p.name, p.type, p.Count(), p.defaults);
    }
    RValue v;
    SetUndefined(&v);
    ASSERT_TRUE(fx->GetParameter("g_Amount", &v));
    EXPECT_EQ(ValueKind(v), uint32_t(VALUE_REAL));
    EXPECT_EQ(v.val, 0.5);
    ReleaseValue(&v);
    ASSERT_TRUE(fx->GetParameter("g_Pair", &v));
    ASSERT_EQ(ArrayLengthOrMinusOne(&v), 2);
    EXPECT_EQ(v.pArray->m_items[1].val, 2.0);
    ReleaseValue(&v);
    ASSERT_TRUE(fx->GetParameter("g_On", &v));
    EXPECT_EQ(ValueKind(v), uint32_t(VALUE_INT32));
    EXPECT_EQ(v.v32, 1);
    ReleaseValue(&v);
    ASSERT_TRUE(fx->GetParameter("g_Tex", &v));
    EXPECT_EQ(v.v32, Sprite_Find("spr_a"));
    ReleaseValue(&v);
    EXPECT_FALSE(fx->GetParameter("g_amount", &v));  // exact names only

    RValue eight;
    SetReal(&eight, 8.0);
    EXPECT_TRUE(fx->SetParameter("g_Amount", &eight));
    EXPECT_FALSE(fx->SetParameter("other", &eight));
    RValue all;
    fx->GetParameters(&all);
    ASSERT_EQ(ValueKind(all), uint32_t(VALUE_OBJECT));
    EXPECT_STREQ(all.pObj->m_class, "EffectParameterObject");
    EXPECT_EQ(all.pObj->FindMember("g_Amount")->val, 8.0);
    ReleaseValue(&all);
    RValue names;
    SetUndefined(&names);
    fx->GetParameterNames(&names);
    ASSERT_EQ(ArrayLengthOrMinusOne(&names), 4);
    EXPECT_STREQ(ValueStringText(names.pArray->m_items[3]), "g_Tex");
    ReleaseValue(&names);
}

// Parameter objects of a game played after another in the same process take
// that game's own shared prototype, rooted in its own root container.
TEST_F(EffectInstanceTest, AChainedGamesParameterObjectsUseItsOwnPrototype)
{
    for (int game = 0; game < 4; ++game) {
        if (game > 0) {
            TearDown();
            roots_.clear();
            SetUp();
        }
        ASSERT_TRUE(LoadSprites("sprite spr_a\n size 4 4\nend\n"));
        EffectInstance* fx = NewInstance(kDefinition);
        RValue all;
        fx->GetParameters(&all);
        ASSERT_EQ(ValueKind(all), uint32_t(VALUE_OBJECT));
        VXObjectBase* prototype = all.pObj->m_prototype;
        ASSERT_NE(prototype, nullptr);
        EXPECT_NE(g_pRootContainer->m_pObjects->Find(prototype), nullptr) << "game " << game;
        EXPECT_STREQ(prototype->m_class, "[[EffectParameterObject]]");
        ReleaseValue(&all);
    }
}

TEST_F(EffectInstanceTest, SharedEffectsStepOncePerStepOnEnabledVisibleLayers)
{
    ASSERT_TRUE(LoadSprites("room r\n flags 0x00020000\n layer A 5 none 10 0 0 0 0 1 1\n"
                     " layer B 9 none 20 0 0 0 0 1 1\n layer C 11 none 30 0 0 0 0 1 1\nend\n"));
    CRoom* room = Room_Find(0);
    ASSERT_NE(room, nullptr);
    EffectInstance* shared = NewInstance(R"({"name":"effect_s","type":"effect"})");
    EffectInstance* own = NewInstance(R"({"name":"effect_o","type":"effect"})");
    RValue value;
    Effect_MakeValue(&value, shared);
    for (int32_t id : {5, 9}) {
        Layer_FindById(room, id)->SetEffect(value);
        room->AddEffectLayer(id);
    }
    Effect_MakeValue(&value, own);
    Layer_FindById(room, 11)->SetEffect(value);
    room->AddEffectLayer(11);
    EXPECT_TRUE(Effect_IsEffectInstance(&value));
    EXPECT_EQ(Effect_GetFilterHost(&value), own->m_host);

    g_steps = 0;
    Effects_Step(room);
    Effects_Step(room);
    EXPECT_EQ(g_steps, 4);  // twice for the shared one, twice for C's
    Layer_FindById(room, 11)->visible = false;
    Layer_FindById(room, 5)->effectEnabledRequested = false;
    g_steps = 0;
    Effects_Step(room);
    EXPECT_EQ(g_steps, 1);  // the shared one through B
    EXPECT_FALSE(Layer_FindById(room, 5)->effectEnabled);

    g_roomEnds = 0;
    Effect_BroadcastToLayers("room_end", room, true);
    EXPECT_EQ(g_roomEnds, 2);  // A and B; C is invisible
    Effect_BroadcastToLayers("room_end", room, false);
    EXPECT_EQ(g_roomEnds, 5);
}

TEST_F(EffectInstanceTest, GameStartGivesStoredEffectsOnlyWhenTheirShaderExists)
{
    ASSERT_TRUE(LoadSprites("room r\n flags 0x00020000\n"
                            " layer Back 5 none 10 0 0 0 0 1 1\n layer_effect \"fx_missing\"\n"
                            " layer filter_blur 6 none 20 0 0 0 0 1 1\n"
                            "end\n"));
    Effects_Init();
    CRoom* room = Room_Find(0);
    EXPECT_EQ(ValueKind(Layer_FindById(room, 5)->effect), uint32_t(VALUE_UNDEFINED));
    EXPECT_EQ(ValueKind(Layer_FindById(room, 6)->effect), uint32_t(VALUE_UNDEFINED));
    EXPECT_TRUE(room->m_effectLayerIds.empty());
    // The layer's name asked for the definition "_filter_blur" (a default filter).
    EffectDefinition* blur = Effects_LookupDefinition("_filter_blur");
    ASSERT_NE(blur, nullptr);
    EXPECT_STREQ(blur->targetName, "_filter_blur_shader");
    EXPECT_EQ(Effects_CreateEffect("effect_nothing"), nullptr);  // no such script
}

}  // namespace
}  // namespace sprite_test
