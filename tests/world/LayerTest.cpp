// Layers and their elements: the pools, the rooms' id maps, the layer list
// and its depth moves, element placement, release and realisation,
// instances on layers, the ROOM layer lists of builder-made games (and the
// damaged ones the reader refuses), and rooms started over them.
#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "WorldTestSupport.h"
#include "foundation/MemoryManager.h"
#include "vm/Code_Main_Entries.h"
#include "world/Command_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"
#include "world/Room_Start.h"

namespace {

using world_test::WorldTest;

std::vector<std::string> g_notes;

// kiln_note(n): notes n and the id of self.
void Note(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    SetUndefined(&result);
    g_notes.push_back(std::to_string(GetArgInt32(args, 0)) + "@" + std::to_string(IsInstance(self) ? self->i_id : -1));
}

// kiln_destroy_layer(): destroys the test's layer of the current room (a
// nested destroy from a destroy event).
int32_t g_doomedLayer = -1;
void DestroyLayer(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    Layer_Destroy(Room_Current(), g_doomedLayer);
}

std::string NoteCode(const std::string& name, int n)
{
    return "code " + name + "\n push.d " + std::to_string(n) + "\n conv.d.v\n call.i kiln_note 1\n popz.v\n exit.i\nend\n";
}

class LayerTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        g_notes.clear();
        builtins_ = {{"kiln_note", Note}, {"kiln_destroy_layer", DestroyLayer}};
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        savedLast_ = LayerLastId;
        savedMax_ = LayerMaxLoadedId;
        savedModel_ = g_WorldLayerModel;
        LayerLastId = LayerMaxLoadedId = 0;
        g_WorldLayerModel = true;
    }
    void TearDown() override
    {
        Layer_ClearRoomLayers(&room);
        Room_End();
        CodeEntries_Clear();
        WorldTest::TearDown();
        LayerLastId = savedLast_;
        LayerMaxLoadedId = savedMax_;
        g_WorldLayerModel = savedModel_;
    }

    // A layered game (major 2) of the given text.
    bool LoadLayered(const std::string& text)
    {
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build("header\n version 17\n major 2\n last_instance 100100\nend\n" + text, file_, errors)) {
            ADD_FAILURE() << "line " << errors[0].line << ": " << errors[0].message;
            return false;
        }
        return LoadFile();
    }

    // The element kinds (instance elements as "i<id>") of a layer, head first.
    static std::vector<std::string> Kinds(const CLayer* layer)
    {
        std::vector<std::string> out;
        for (const CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
            out.push_back(e->kind == LAYER_ELEMENT_INSTANCE
                              ? "i" + std::to_string(static_cast<const CLayerInstanceElement*>(e)->instanceId)
                              : "k" + std::to_string(e->kind));
        return out;
    }
    static std::vector<int32_t> Ids(const CRoom* room)
    {
        std::vector<int32_t> out;
        for (const CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
            out.push_back(l->id);
        return out;
    }
    // A sprite element added as the built-ins add them.
    int32_t AddSprite(CLayer* layer, bool realise = true)
    {
        return Layer_AddNewElement(&room, layer, Layer_NewElement(LAYER_ELEMENT_SPRITE), realise);
    }

    CRoom room;
    int32_t savedLast_ = 0, savedMax_ = 0;
    bool savedModel_ = true;
};

// ---- pools and maps ------------------------------------------------------------------------------

TEST_F(LayerTest, PoolsRefillByDoublingAndHandBackTheLastReleasedFirst)
{
    Layer_FreePools();
    Layer_InitPools();
    EXPECT_EQ(LayerPool.freeCount, 32);
    std::vector<CLayer*> taken;
    for (int i = 0; i < 33; ++i)
        taken.push_back(Layer_NewLayer());
    EXPECT_EQ(LayerPool.freeCount, 31);
    EXPECT_EQ(LayerPool.refill, 64);
    Layer_ReleaseLayerToPool(taken[5]);
    EXPECT_EQ(Layer_NewLayer(), taken[5]);
    for (CLayer* l : taken)
        Layer_ReleaseLayerToPool(l);

    // Warm pools make nothing: a room of layers and elements built and
    // cleared twice allocates records only the first time.
    auto build = [&] {
        for (int i = 0; i < 40; ++i) {
            CLayer* l = Layer_Create(&room, i, "L");
            for (int k = 0; k < 30; ++k)
                Layer_AddNewElement(&room, l, Layer_NewElement(LAYER_ELEMENT_TILE), false);
        }
        Layer_ClearRoomLayers(&room);
    };
    build();
    const int64_t layers = LayerPool.made, tiles = LayerTilePool.made;
    build();
    EXPECT_EQ(LayerPool.made, layers);
    EXPECT_EQ(LayerTilePool.made, tiles);
}

TEST_F(LayerTest, TheIdMapGrowsPastSeventySixAndKeepsEveryKeyFindable)
{
    LayerIdMap<CLayer> map(LAYER_MAP_CAPACITY);
    CLayer values[200];
    for (int32_t k = 0; k < 77; ++k)
        map.Insert(k * 7, &values[k]);
    EXPECT_EQ(map.Capacity(), 128);  // 77 entries: the 77th insert found 76
    map.Insert(1000, &values[77]);
    EXPECT_EQ(map.Capacity(), 256);  // the 78th found 77 > 76
    map.Insert(1000, &values[78]);   // a key again: replaced, not counted
    EXPECT_EQ(map.Count(), 78);
    EXPECT_EQ(*map.Find(1000), &values[78]);

    struct Case {
        const char* name;
        std::vector<int32_t> keys;
    } cases[] = {
        {"two keys whose hash is 0", {1903481007, -244002641}},
        {"two keys of one hash", {5, -2147483643}},
        {"keys that differ in bit 31 only", {7, int32_t(0x80000007u)}},
    };
    for (const Case& c : cases) {
        LayerIdMap<CLayer> m(LAYER_MAP_CAPACITY);
        for (size_t i = 0; i < c.keys.size(); ++i)
            m.Insert(c.keys[i], &values[i]);
        for (size_t i = 0; i < c.keys.size(); ++i) {
            ASSERT_NE(m.Find(c.keys[i]), nullptr) << c.name;
            EXPECT_EQ(*m.Find(c.keys[i]), &values[i]) << c.name;
        }
        m.Remove(c.keys[0]);
        EXPECT_EQ(m.Find(c.keys[0]), nullptr) << c.name;
        ASSERT_NE(m.Find(c.keys[1]), nullptr) << c.name;
    }
    EXPECT_EQ(LayerIdHashTraits::Hash(1903481007) & 0x7FFFFFFFu, 0u);
    EXPECT_EQ(LayerIdHashTraits::Hash(-244002641) & 0x7FFFFFFFu, 0u);
    EXPECT_EQ(LayerIdHashTraits::Hash(5) & 0x7FFFFFFFu, LayerIdHashTraits::Hash(-2147483643) & 0x7FFFFFFFu);
}

// Random inserts, replacements and removals over a small key range (so
// probes collide and entries are displaced) agree with std::unordered_map.
TEST_F(LayerTest, TheIdMapAgreesWithAStandardMap)
{
    std::mt19937 random(1234);
    LayerIdMap<CLayer> map(LAYER_MAP_CAPACITY);
    std::unordered_map<int32_t, CLayer*> want;
    static CLayer values[8];
    std::uniform_int_distribution<int32_t> key(-300, 300), op(0, 2), value(0, 7);
    for (int step = 0; step < 20000; ++step) {
        const int32_t k = step % 97 == 0 ? int32_t(0x80000000u | uint32_t(key(random) & 0xFF)) : key(random);
        if (op(random) < 2) {
            CLayer* v = &values[value(random)];
            map.Insert(k, v);
            want[k] = v;
        } else {
            map.Remove(k);
            want.erase(k);
        }
        if (step % 500 == 0) {
            ASSERT_EQ(map.Count(), int32_t(want.size()));
            for (const auto& [wk, wv] : want) {
                ASSERT_NE(map.Find(wk), nullptr) << wk;
                ASSERT_EQ(*map.Find(wk), wv);
            }
        }
    }
}

// ---- layers ------------------------------------------------------------------------------------------

TEST_F(LayerTest, LayersKeepDepthOrderAndMovesLandBeforeOrAfterTheirNewDepth)
{
    CLayer* a = Layer_Create(&room, 100, "a");
    CLayer* b = Layer_Create(&room, 100, "b");
    CLayer* deep = Layer_Create(&room, 200, "deep");
    CLayer* near = Layer_Create(&room, 0, "near");
    EXPECT_EQ(Ids(&room), (std::vector<int32_t>{near->id, a->id, b->id, deep->id}));
    Layer_SetDepth(&room, deep, 100, false);  // nearer: before both
    EXPECT_EQ(Ids(&room), (std::vector<int32_t>{near->id, deep->id, a->id, b->id}));
    Layer_SetDepth(&room, near, 100, false);  // deeper: after all three
    EXPECT_EQ(Ids(&room), (std::vector<int32_t>{deep->id, a->id, b->id, near->id}));
    EXPECT_EQ(room.m_pLayersTail, near);
    EXPECT_EQ(Layer_Count(&room), 4);
    EXPECT_EQ(Layer_GetByIndex(&room, 1), a);
    EXPECT_EQ(Layer_GetDepthById(&room, near->id), 100);
    EXPECT_EQ(Layer_GetDepthById(&room, 999), -1);
}

TEST_F(LayerTest, IdsFollowTheHighestLoadedAndNamesMatchWithoutCase)
{
    ASSERT_TRUE(LoadLayered("room r\n flags 0x00020000\n layer First 5 none 10 0 0 0 0 1 1\n"
                            " layer Second 9 none 20 0 0 0 0 1 1\nend\n"
                            "room s\n flags 0x00020000\n layer Low 4 none 0 0 0 0 0 1 1\nend\n"))
        << log_;
    EXPECT_EQ(LayerMaxLoadedId, 9);
    EXPECT_EQ(Layer_Create(&room, 0, nullptr)->id, 10);
    EXPECT_EQ(Layer_CreateDynamic(&room, 0)->id, 11);
    Layer_SetMaxLoadedId(4);
    EXPECT_EQ(Layer_Create(&room, 0, nullptr)->id, 12);

    CLayer* far = Layer_Create(&room, 50, "Trees");
    CLayer* nearer = Layer_Create(&room, -50, "TREES");
    EXPECT_EQ(Layer_FindByName(&room, "trees"), nearer);
    Layer_Destroy(&room, nearer->id);
    EXPECT_EQ(Layer_FindByName(&room, "tReEs"), far);
    EXPECT_EQ(Layer_FindByName(&room, "Tree"), nullptr);
    CRoom* definition = Room_Find(0);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(Layer_FindByName(definition, "second")->id, 9);
}

TEST_F(LayerTest, AMovedDynamicLayerMergesIntoTheOneAtItsNewDepth)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    CLayer* from = Layer_CreateDynamic(&room, 100);
    CLayer* to = Layer_CreateDynamic(&room, 110);
    CInstance* moved = Create(0);
    CInstance* staying = Create(0);
    Layer_AddInstance(&room, from, moved);
    Layer_AddInstance(&room, to, staying);
    const int32_t gone = from->id;
    moved->i_depth = 110;
    Layer_OnInstanceDepthChange(&room, moved);  // within 20: the layer moves, and merges
    EXPECT_EQ(Layer_FindById(&room, gone), nullptr);
    EXPECT_EQ(Layer_Count(&room), 1);
    EXPECT_EQ(to->elementCount, 2);
    EXPECT_EQ(moved->m_layerId, to->id);
    EXPECT_EQ(Layer_GetInstanceLayerId(&room, moved->i_id), to->id);
    // Far away: it leaves for a new dynamic layer at its truncated depth.
    moved->i_depth = 300.7f;
    Layer_OnInstanceDepthChange(&room, moved);
    CLayer* at300 = Layer_FindById(&room, moved->m_layerId);
    ASSERT_NE(at300, nullptr);
    EXPECT_TRUE(at300->dynamic);
    EXPECT_EQ(at300->depth, 300);
    EXPECT_EQ(to->elementCount, 1);
}

// Random element lists on two dynamic layers merge into one list that keeps
// "active instances, others, deactivated instances" and every element.
TEST_F(LayerTest, MergingKeepsTheThreeRunsOfBothLayers)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    std::mt19937 random(99);
    std::vector<CInstance*> instances;
    for (int i = 0; i < 12; ++i)
        instances.push_back(Create(0));
    for (int round = 0; round < 40; ++round) {
        CLayer* s = Layer_CreateDynamic(&room, 10);
        CLayer* t = Layer_CreateDynamic(&room, 20);
        size_t used = 0;
        for (CLayer* layer : {s, t}) {
            const int n = int(random() % 6);
            for (int k = 0; k < n; ++k) {
                const int what = int(random() % 3);
                if (what == 0 || used == instances.size()) {
                    AddSprite(layer);
                    continue;
                }
                CInstance* inst = instances[used++];
                inst->m_instFlags &= ~(IF_DEACTIVATED | IF_IN_DEACTIVATED_LIST | IF_ON_LAYER);
                if (what == 2)
                    inst->m_instFlags |= IF_DEACTIVATED | IF_IN_DEACTIVATED_LIST;
                Layer_AddInstance(&room, layer, inst);
            }
        }
        const int32_t total = s->elementCount + t->elementCount;
        Layer_SetDepth(&room, s, 20, true);
        ASSERT_EQ(Layer_Count(&room), 1);
        ASSERT_EQ(t->elementCount, total);
        int run = 0, counted = 0;
        for (const CLayerElement* e = t->elementHead; e != nullptr; e = e->next, ++counted) {
            ASSERT_EQ(e->layer, t);
            ASSERT_EQ(Layer_FindElement(&room, e->id, nullptr), e);
            const CInstance* i =
                e->kind == LAYER_ELEMENT_INSTANCE ? static_cast<const CLayerInstanceElement*>(e)->instance : nullptr;
            const int here = i == nullptr ? 1 : (i->m_instFlags & IF_IN_DEACTIVATED_LIST) ? 2 : 0;
            ASSERT_GE(here, run) << "round " << round;
            run = here;
            if (i != nullptr) {
                ASSERT_EQ(i->m_layerId, t->id);
            }
        }
        ASSERT_EQ(counted, total);
        Layer_ClearRoomLayers(&room);
    }
}

TEST_F(LayerTest, DestroyingALayerDestroysItsInstancesOnce)
{
    ASSERT_TRUE(LoadLayered(NoteCode("gone", 1) +
                            "code again\n call.i kiln_destroy_layer 0\n popz.v\n"
                            " push.d 1\n conv.d.v\n call.i kiln_note 1\n popz.v\n exit.i\nend\n"
                            "object a\n event 1 0 gone\nend\nobject b\n event 1 0 again\nend\n"))
        << log_;
    Room_SetCurrent(&room);
    CLayer* layer = Layer_Create(&room, 0, "doomed");
    g_doomedLayer = layer->id;
    CInstance* a = Create(0);
    CInstance* b = Create(1);
    Layer_AddInstance(&room, layer, a);
    Layer_AddInstance(&room, layer, b);
    // An element of id -14 goes without destroying anything.
    CLayerInstanceElement* odd = Layer_NewInstanceElement();
    odd->instanceId = -14;
    Layer_AddNewElement(&room, layer, odd, false);
    Layer_Destroy(&room, layer->id);
    // b's destroy event destroys the layer again, which does nothing.
    EXPECT_EQ(g_notes.size(), 2u);
    EXPECT_TRUE(a->m_instFlags & IF_MARKED);
    EXPECT_TRUE(b->m_instFlags & IF_MARKED);
    EXPECT_EQ(Layer_Count(&room), 0);
    EXPECT_EQ(room.m_elementMap.Count(), 0);
    EXPECT_EQ(room.m_instanceMap.Count(), 0);
    Room_SetCurrent(nullptr);
}

// ---- elements ----------------------------------------------------------------------------------------

TEST_F(LayerTest, NewElementsStandAfterTheActiveInstances)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    CLayer* layer = Layer_Create(&room, 0, "l");
    CInstance* a = Create(0);
    CInstance* b = Create(0);
    Layer_AddInstance(&room, layer, a);
    Layer_AddInstance(&room, layer, b);
    AddSprite(layer);
    EXPECT_EQ(Kinds(layer), (std::vector<std::string>{"i" + std::to_string(b->i_id), "i" + std::to_string(a->i_id),
                                                       "k4"}));
    CLayer* other = Layer_Create(&room, 1, "o");
    CLayerInstanceElement* waiting = Layer_NewInstanceElement();
    waiting->instanceId = 424242;
    Layer_AddNewElement(&room, other, waiting, true);  // no such instance: stays unrealised
    EXPECT_FALSE(waiting->realised);
    AddSprite(other);
    EXPECT_EQ(Kinds(other), (std::vector<std::string>{"k4", "i424242"}));
    EXPECT_EQ(b->i_depth, 0.0f);
    EXPECT_EQ(Layer_FindElementInLayer(other, waiting->id), waiting);
}

TEST_F(LayerTest, RemovingElementsClearsTheCacheAndEmptyDynamicLayersGoOnlyWhenAsked)
{
    CLayer* dynamic = Layer_CreateDynamic(&room, 5);
    const int32_t first = AddSprite(dynamic);
    const int32_t second = AddSprite(dynamic);
    CLayer* found = nullptr;
    ASSERT_NE(Layer_FindElement(&room, first, &found), nullptr);
    EXPECT_EQ(found, dynamic);
    EXPECT_EQ(room.m_pElementCache->id, first);
    Layer_RemoveElement(&room, first, false, false);
    EXPECT_EQ(room.m_pElementCache, nullptr);
    EXPECT_EQ(Layer_FindElement(&room, first, nullptr), nullptr);
    Layer_RemoveElement(&room, second, false, false);
    EXPECT_EQ(Layer_FindById(&room, dynamic->id), dynamic);  // empty, kept
    const int32_t third = AddSprite(dynamic);
    Layer_RemoveElement(&room, third, true, false);
    EXPECT_EQ(Layer_Count(&room), 0);
}

TEST_F(LayerTest, ALegacyTileBatchTakesBlocksOfThirtyTwo)
{
    CLayer* layer = Layer_Create(&room, 0, "tiles");
    auto* batch = static_cast<CLayerOldTilemapElement*>(Layer_NewElement(LAYER_ELEMENT_OLDTILEMAP));
    constexpr int32_t n = 33;
    const size_t head = 4 + sizeof(uint8_t*) * n;
    batch->tiles = static_cast<uint8_t*>(KILN_ALLOC(head + ROOM_RECORD_SIZE * n, true));
    memcpy(batch->tiles, &n, 4);
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* record = batch->tiles + head + ROOM_RECORD_SIZE * size_t(i);
        RoomRecord_PutI32(record, 0, i);
        RoomRecord_PutI32(record, 44, int32_t(0x80FF0000u));
        memcpy(batch->tiles + 4 + sizeof(uint8_t*) * size_t(i), &record, sizeof record);
    }
    const int32_t blocksFree = LayerTileBlockPool.freeCount;
    Layer_AddNewElement(&room, layer, batch, true);
    ASSERT_EQ(batch->blockCount, 2);
    EXPECT_EQ(batch->blockHead->used, 32);
    EXPECT_EQ(batch->blockTail->used, 1);
    EXPECT_EQ(batch->blockTail->tiles[0].x, 32.0f);
    EXPECT_EQ(batch->blockHead->tiles[3].colour, 0xFF0000u);
    EXPECT_FLOAT_EQ(batch->blockHead->tiles[3].alpha, 128.0f / 255.0f);
    Layer_UnrealiseElement(&room, batch);
    EXPECT_EQ(batch->blockCount, 0);
    EXPECT_EQ(LayerTileBlockPool.freeCount, blocksFree);
    EXPECT_EQ(batch->tileCount, n);  // the list stays
}

TEST_F(LayerTest, AnInstanceElementWaitsForItsInstance)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    CLayer* layer = Layer_Create(&room, 7, "l");
    CLayerInstanceElement* e = Layer_NewInstanceElement();
    e->instanceId = InstanceId + 1;
    Layer_AddNewElement(&room, layer, e, false);
    Layer_RealiseRoomElements(&room);
    EXPECT_FALSE(e->realised);
    CInstance* late = Create(0);  // takes that id
    ASSERT_EQ(late->i_id, e->instanceId);
    Layer_RealiseRoomElements(&room);
    EXPECT_TRUE(e->realised);
    EXPECT_EQ(e->instance, late);
    EXPECT_EQ(late->m_layerId, layer->id);
    EXPECT_TRUE(late->m_instFlags & IF_ON_LAYER);
    // Adding it again: flag set, nothing happens; with the flag cleared the
    // realised element refuses a second one.
    Layer_AddInstance(&room, layer, late);
    late->m_instFlags &= ~IF_ON_LAYER;
    CaptureStdout capture;
    Layer_AddInstance(&room, layer, late);
    EXPECT_NE(capture.Finish().find("multiple times"), std::string::npos);
    EXPECT_EQ(layer->elementCount, 1);
}

// ---- the ROOM layer records ----------------------------------------------------------------------

const char* const kLayeredRoom =
    "object a\nend\n"
    "room layered\n flags 0x00020000\n"
    " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " instance 0 0 0 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " layer Back 5 background 200 1 2 0.5 0 1 1\n"
    " layer_effect \"_filter_tint\"\n"
    " layer_param 0 \"g_Amount\" \"0.5\"\n layer_param 0 \"g_Amount\" \"2\"\n"
    " layer_param 2 \"g_Tex\" \"sky.png\"\n"
    " layer_param 1 \"g_Col\" \"#FF0000FF\"\n"
    " layer_background 1 0 3 1 0 0 0x80FFFFFF 0 1 0\n"
    " layer Inst 9 instances 100 0 0 0 0 1 1\n layer_instances 100002 100001\n"
    " layer Assets 7 assets 0 0 0 0 0 1 1\n"
    " layer_tile 1 0 1 0 0 16 16 100 7 1 1 0xFFFFFFFF\n"
    " layer_tile 2 0 1 16 0 16 16 100 8 1 1 0xFFFFFFFF\n"
    " layer_sprite spr 3 10 20 2 1 0x40FF00FF 1 0 2 0\n"
    " layer Map 11 tilemap -50 0 0 0 0 1 1\n layer_tilemap 4 2 1 5 6\n"
    " layer NoMap 12 tilemap -60 0 0 0 0 1 1\n layer_tilemap -1 0 0\n"
    " layer Fx 13 effect -100 0 0 0 0 1 0\n layer_effect \"_filter_blur\"\n"
    "end\n";

TEST_F(LayerTest, TheRoomsLayerRecordsBecomeLayersAndElements)
{
    ASSERT_TRUE(LoadLayered(kLayeredRoom)) << log_;
    CRoom* d = Room_Find(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Ids(d), (std::vector<int32_t>{13, 12, 11, 7, 9, 5}));
    CLayer* back = Layer_FindById(d, 5);
    EXPECT_EQ(back->xOffset, 1.0f);
    EXPECT_EQ(back->hSpeed, 0.5f);
    ASSERT_NE(back->effectInfo, nullptr);
    EXPECT_STREQ(back->effectInfo->type, "_filter_tint");
    EXPECT_TRUE(back->effectInfo->affectsThisLayerOnly);
    ASSERT_EQ(back->effectInfo->paramCount, 2);  // the image name is left out
    const LayerEffectParam& amount = back->effectInfo->params[0];
    EXPECT_STREQ(amount.name, "g_Amount");
    ASSERT_EQ(amount.count, 2);
    EXPECT_EQ(static_cast<float*>(amount.values)[0], 0.5f);
    EXPECT_EQ(static_cast<float*>(amount.values)[1], 2.0f);
    const LayerEffectParam& colour = back->effectInfo->params[1];
    ASSERT_EQ(colour.count, 4);
    const float* c = static_cast<float*>(colour.values);
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{1, 0, 0, 1}));
    ASSERT_EQ(Kinds(back), (std::vector<std::string>{"k1"}));
    const LayerBackground* bg = static_cast<CLayerBackgroundElement*>(back->elementHead)->background;
    EXPECT_EQ(bg->index, 3);
    EXPECT_TRUE(bg->htiled);
    EXPECT_FLOAT_EQ(bg->alpha, 128.0f / 255.0f);
    EXPECT_EQ(back->elementHead->name, back->name);

    // Elements are linked at the head as they are read: the definition holds
    // them in reverse file order.
    EXPECT_EQ(Kinds(Layer_FindById(d, 9)), (std::vector<std::string>{"i100001", "i100002"}));
    CLayer* assets = Layer_FindById(d, 7);
    EXPECT_EQ(Kinds(assets), (std::vector<std::string>{"k4", "k7", "k7"}));
    EXPECT_EQ(static_cast<CLayerTileElement*>(assets->elementHead->next)->x, 2.0f);
    auto* sprite = static_cast<CLayerSpriteElement*>(assets->elementHead);
    EXPECT_STREQ(sprite->name, "spr");
    EXPECT_EQ(sprite->sequencePosition, 2.0f);
    EXPECT_EQ(sprite->colour, 0xFF00FFu);
    CLayer* map = Layer_FindById(d, 11);
    ASSERT_EQ(Kinds(map), (std::vector<std::string>{"k5"}));
    auto* tiles = static_cast<CLayerTilemapElement*>(map->elementHead);
    EXPECT_EQ(tiles->tileSet, 4);
    EXPECT_EQ(tiles->cells[1], 6u);
    EXPECT_TRUE(Kinds(Layer_FindById(d, 12)).empty());  // tile set -1
    EXPECT_FALSE(Layer_FindById(d, 13)->effectInfo->affectsThisLayerOnly);

    // The running room holds them in file order, with the same ids.
    CRoom runtime;
    Layer_CopyRoomLayers(&runtime, d);
    EXPECT_EQ(Ids(&runtime), Ids(d));
    CLayer* copied = Layer_FindById(&runtime, 7);
    EXPECT_EQ(Kinds(copied), (std::vector<std::string>{"k7", "k7", "k4"}));
    EXPECT_EQ(static_cast<CLayerTileElement*>(copied->elementHead)->x, 1.0f);
    EXPECT_EQ(copied->elementHead->id, assets->elementTail->id);
    EXPECT_EQ(Layer_FindById(&runtime, 5)->effectInfo->paramCount, 2);
    auto* mapCopy = static_cast<CLayerTilemapElement*>(Layer_FindById(&runtime, 11)->elementHead);
    EXPECT_NE(mapCopy->cells, tiles->cells);
    EXPECT_EQ(mapCopy->cells[0], 5u);
    Layer_ClearRoomLayers(&runtime);
}

// The list is checked before the room changes: a bad one fails the load
// with the room and the layer named.
TEST_F(LayerTest, BadLayerListsAreRefused)
{
    // The bytes as built: a load patches the instance records in place.
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(std::string("header\n version 17\n major 2\nend\n") + kLayeredRoom, file_, errors));
    const std::vector<uint8_t> good = file_;
    const uint32_t entry = Get32(uint32_t(ChunkAt("ROOM")) + 4);
    const uint32_t list = Get32(entry + 88);
    const uint32_t back = Get32(list + 4), map = Get32(list + 16);
    struct Case {
        const char* name;
        uint32_t at, value;
        const char* says;
    } cases[] = {
        {"a layer count past the end", list, 0x7FFFFFFF, "the layer list"},
        {"a record offset past the end", list + 8, 0xFFFFFFF0, "the layer list"},
        {"a name outside the file", back, uint32_t(good.size()), "layer record 0 (id 5): the name"},
        {"a parameter count past the end", back + 44, 0x15555555, "effect parameters"},
        {"a parameter value outside", back + 48 + 8, 0xFFFFFF00, "effect parameter"},
        {"a tile map wider than the file", map + 52, 0x40000000, "layer record 3 (id 11): the tile map"},
        {"a tile map of 2^32 cells", map + 56, 0x7FFFFFFF, "cells"},
        {"a negative tile map", map + 56, 0xFFFFFFFF, "negative size"},
        {"a layer id taken twice", list + 8, back, "another layer of the room has this id"},
        {"an instance list past the end", Get32(list + 8) + 48, 0x20000000, "instance list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a fresh run: the previous case's fatal error is over.
        g_GameEnding = false;
        ExitStatus() = -1;
        file_ = good;
        Put32(c.at, c.value);
        EXPECT_FALSE(LoadFile()) << c.name;
        EXPECT_NE(log_.find("Room 0 (layered)"), std::string::npos) << c.name << ": " << log_;
        EXPECT_NE(log_.find(c.says), std::string::npos) << c.name << ": " << log_;
        EXPECT_EQ(ExitStatus(), 1) << c.name;
        Room_End();
        World_End();
    }
}

// ---- rooms started over their layers ----------------------------------------------------------------

// The room list's instances stand on the layer whose instance list names
// them (in file order); instances no list names, and those made later at a
// depth, go to the dynamic layer at their depth.
TEST_F(LayerTest, RoomInstancesStandOnTheirLayersInFileOrder)
{
    ASSERT_TRUE(LoadLayered("object a\n depth 30\nend\n"
                            "room r\n flags 0x00020000\n"
                            " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                            " instance 0 0 0 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                            " instance 0 0 0 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                            " layer Inst 4 instances 0 0 0 0 0 1 1\n layer_instances 100002 100001\n"
                            "end\n"))
        << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CRoom* r = Room_Current();
    CLayer* inst = Layer_FindById(r, 4);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(Kinds(inst), (std::vector<std::string>{"i100002", "i100001"}));
    CInstance* loose = InstanceIdMap_Find(100003);
    CLayer* dynamic = Layer_FindById(r, loose->m_layerId);
    ASSERT_NE(dynamic, nullptr);
    EXPECT_TRUE(dynamic->dynamic);
    EXPECT_EQ(dynamic->depth, 30);
    EXPECT_EQ(InstanceIdMap_Find(100001)->i_depth, 0.0f);  // the layer's depth
    CInstance* made = r->CreateInstanceAtDepth(50, 0, 0, 0);
    EXPECT_EQ(Layer_FindById(r, made->m_layerId)->depth, 50);
    // instance_create_layer by id and by name (without case).
    CInstance* byId = Command_InstanceCreateLayer(0, 4, nullptr, nullptr, 1, 2);
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->m_layerId, 4);
    EXPECT_EQ(inst->elementHead, r->m_instanceMap.Find(byId->i_id) != nullptr ? *r->m_instanceMap.Find(byId->i_id)
                                                                             : nullptr);
    CInstance* byName = Command_InstanceCreateLayerName(0, "inst", nullptr, nullptr, 1, 2);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->m_layerId, 4);
    CaptureStdout capture;
    EXPECT_EQ(Command_InstanceCreateLayer(0, 999, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_NE(capture.Finish().find("Specified layer does not exist"), std::string::npos);
    Room_EndRoom();
    EXPECT_EQ(Room_Current(), nullptr);
}

// A persistent instance lands on the layer of its old layer's name (matched
// without case), which is made at its depth when the room has none.
TEST_F(LayerTest, CarriedInstancesFollowTheirLayersName)
{
    ASSERT_TRUE(LoadLayered("object a\n persistent 1\nend\n"
                            "room one\n flags 0x00020000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                            " layer Keep 4 instances 7 0 0 0 0 1 1\n layer_instances 100001\nend\n"
                            "room two\nend\n"
                            "room three\n flags 0x00020000\n layer KEEP 8 none -3 0 0 0 0 1 1\nend\n"))
        << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CInstance* carried = InstanceIdMap_Find(100001);
    ASSERT_NE(carried, nullptr);
    Room_EndRoom();
    ASSERT_TRUE(Room_StartRoom(1, false));
    CLayer* made = Layer_FindById(Room_Current(), carried->m_layerId);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name, "Keep");
    EXPECT_FALSE(made->dynamic);
    EXPECT_EQ(made->depth, 7);
    Room_EndRoom();
    ASSERT_TRUE(Room_StartRoom(2, false));
    EXPECT_EQ(carried->m_layerId, 8);
    EXPECT_EQ(carried->i_depth, -3.0f);
    Room_EndRoom();
}

// A persistent room keeps its elements unrealised while stored and links
// them again when entered.
TEST_F(LayerTest, AStoredRoomsElementsAreLinkedAgainOnReturn)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"
                            "room kept\n persistent 1\n flags 0x00020000\n"
                            " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                            " layer Inst 4 instances 0 0 0 0 0 1 1\n layer_instances 100001\nend\n"
                            "room other\nend\n"))
        << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CRoom* kept = Room_Current();
    CLayer* layer = Layer_FindById(kept, 4);
    const int32_t elementId = layer->elementHead->id;
    Room_EndRoom();
    auto* e = static_cast<CLayerInstanceElement*>(layer->elementHead);
    EXPECT_FALSE(e->realised);
    EXPECT_EQ(e->instance, nullptr);
    ASSERT_TRUE(Room_StartRoom(1, false));
    Room_EndRoom();
    ASSERT_TRUE(Room_StartRoom(0, false));
    EXPECT_EQ(Room_Current(), kept);
    EXPECT_TRUE(e->realised);
    EXPECT_EQ(e->id, elementId);
    EXPECT_EQ(e->instance, InstanceIdMap_Find(100001));
    EXPECT_EQ(e->instance->m_layerId, 4);
    Room_EndRoom();
}

} // namespace
