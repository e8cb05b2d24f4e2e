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
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_ObjectSlots.h"
#include "world/Command_Main.h"
#include "world/Layer_Scripts.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"
#include "world/Room_Start.h"

namespace {

using world_test::MemoryBuffer;
using world_test::WorldTest;

// Filled by Note, one entry per call, and cleared in SetUp, so each test starts with none; a test
// that counts the entries learns how many of its event codes ran.
std::vector<std::string> g_notes;

// kiln_note(n): notes n and the id of self.
void Note(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    // The result is always set to undefined, so the call pushes a value that the code from
    // NoteCode discards with popz.
    SetUndefined(&result);
    // Each entry reads "<n>@<id>", taking n from argument 0 as an int32; when self is not an
    // instance the id is written as -1, so a call made without an instance still leaves a mark.
    g_notes.push_back(std::to_string(GetArgInt32(args, 0)) + "@" + std::to_string(IsInstance(self) ? self->i_id : -1));
}

// kiln_destroy_layer(): destroys the test's layer of the current room (a
// nested destroy from a destroy event).
int32_t g_doomedLayer = -1;
// Acts on Room_Current() and not on the fixture's room, so a test that reaches it through a
// destroy event must call Room_SetCurrent first and set g_doomedLayer to the target layer's id.
void DestroyLayer(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The result is undefined, as in Note, so the popz in the calling code has a value to drop.
    SetUndefined(&result);
    // When this runs from inside a destroy that is already taking the same layer apart,
    // DestroyingALayerDestroysItsInstancesOnce expects no second destroy of its instances.
    Layer_Destroy(Room_Current(), g_doomedLayer);
}

// Builds a code block named name that pushes n as a double, converts it to a variant, calls
// kiln_note with one argument, drops the result and exits; NoteCode("gone", 1) therefore logs
// "1@<self id>" each time it runs.
std::string NoteCode(const std::string& name, int n)
{
    return "code " + name + "\n push.d " + std::to_string(n) + "\n conv.d.v\n call.i kiln_note 1\n popz.v\n exit.i\nend\n";
}

// The fixture loads no game of its own; each test calls LoadLayered when it needs objects or
// rooms, and uses the member room directly when it does not.
class LayerTest : public WorldTest {
protected:
    // Registers the two built-ins by name, so that game code can call them, and makes
    // codeTablesReady report true.
    void SetUp() override
    {
        WorldTest::SetUp();
        g_notes.clear();
        builtins_ = {{"kiln_note", Note}, {"kiln_destroy_layer", DestroyLayer}};
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        // The layer id counters and the layer-model flag are global. They are saved here and
        // zeroed, so that ids in each test begin from a known value, and TearDown puts the saved
        // values back.
        savedLast_ = LayerLastId;
        savedMax_ = LayerMaxLoadedId;
        savedModel_ = g_WorldLayerModel;
        LayerLastId = LayerMaxLoadedId = 0;
        g_WorldLayerModel = true;
    }
    void TearDown() override
    {
        // The fixture's room is cleared and the current room ended before the base TearDown runs.
        // The layer globals are restored only after that, so the next test sees the values that
        // were in place before this one.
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
        // Every layered game gets the same header, major 2 with last_instance 100100. On failure
        // only the first builder error is reported, with its line number.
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
        // Walks from elementHead along next. An instance element is shown by its instanceId, which
        // may belong to no live instance yet. Any other element is shown as "k" plus its kind
        // number, so the tests below read sprites as "k4", tiles as "k7", tile maps as "k5" and
        // backgrounds as "k1".
        for (const CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
            out.push_back(e->kind == LAYER_ELEMENT_INSTANCE
                              ? "i" + std::to_string(static_cast<const CLayerInstanceElement*>(e)->instanceId)
                              : "k" + std::to_string(e->kind));
        return out;
    }
    static std::vector<int32_t> Ids(const CRoom* room)
    {
        std::vector<int32_t> out;
        // Gives layer ids in list order from m_pLayers, which the tests below expect to be sorted
        // nearest depth first.
        for (const CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
            out.push_back(l->id);
        return out;
    }
    // A sprite element added as the built-ins add them.
    int32_t AddSprite(CLayer* layer, bool realise = true)
    {
        // Returns the new element's id, which the removal tests pass back to Layer_RemoveElement
        // and Layer_FindElement.
        return Layer_AddNewElement(&room, layer, Layer_NewElement(LAYER_ELEMENT_SPRITE), realise);
    }

    CRoom room;
    int32_t savedLast_ = 0, savedMax_ = 0;
    bool savedModel_ = true;
};

// ---- pools and maps ------------------------------------------------------------------------------

TEST_F(LayerTest, PoolsRefillByDoublingAndHandBackTheLastReleasedFirst)
{
    // Freeing and then initialising puts the pools in their starting state, whatever earlier tests
    // took from them: 32 free layers.
    Layer_FreePools();
    Layer_InitPools();
    EXPECT_EQ(LayerPool.freeCount, 32);
    std::vector<CLayer*> taken;
    // Trace: the first 32 takes empty the pool, and the 33rd makes a refill of 32 records and
    // takes one of them, which leaves 31 free; refill is then doubled to 64 for the next time.
    for (int i = 0; i < 33; ++i)
        taken.push_back(Layer_NewLayer());
    EXPECT_EQ(LayerPool.freeCount, 31);
    EXPECT_EQ(LayerPool.refill, 64);
    // The pool hands back the last released record first, so the record just returned to it comes
    // out of the next Layer_NewLayer.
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
    // The made counters count records that were allocated, not records that were taken. If they
    // are unchanged after the second build, it was served entirely from released records.
    const int64_t layers = LayerPool.made, tiles = LayerTilePool.made;
    build();
    EXPECT_EQ(LayerPool.made, layers);
    EXPECT_EQ(LayerTilePool.made, tiles);
}

TEST_F(LayerTest, TheIdMapGrowsPastSeventySixAndKeepsEveryKeyFindable)
{
    // Keys k*7 for k from 0 to 76 are spread apart, so growth is checked on a map that has to
    // resize more than once.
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

    // Each case holds two keys that strain probing in one way: they share hash 0, they share any
    // one hash, or they differ only in the sign bit.
    struct Case {
        const char* name;
        std::vector<int32_t> keys;
    } cases[] = {
        {"two keys whose hash is 0", {1903481007, -244002641}},
        {"two keys of one hash", {5, -2147483643}},
        {"keys that differ in bit 31 only", {7, int32_t(0x80000007u)}},
    };
    // The second key must still be found after the first is removed. That checks that a removal
    // does not break a probe chain running through the freed slot.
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
    // These checks confirm that the case keys really have the hashes the cases' names claim,
    // masked to 31 bits, so a change to the hash that destroys those premises shows up here.
    EXPECT_EQ(LayerIdHashTraits::Hash(1903481007) & 0x7FFFFFFFu, 0u);
    EXPECT_EQ(LayerIdHashTraits::Hash(-244002641) & 0x7FFFFFFFu, 0u);
    EXPECT_EQ(LayerIdHashTraits::Hash(5) & 0x7FFFFFFFu, LayerIdHashTraits::Hash(-2147483643) & 0x7FFFFFFFu);
}

// Random inserts, replacements and removals over a small key range (so
// probes collide and entries are displaced) agree with std::unordered_map.
TEST_F(LayerTest, TheIdMapAgreesWithAStandardMap)
{
    // A fixed seed gives the same 20000 operations on every run. Keys lie in -300..300 and land on
    // a smaller table, so probes collide often.
    std::mt19937 random(1234);
    LayerIdMap<CLayer> map(LAYER_MAP_CAPACITY);
    std::unordered_map<int32_t, CLayer*> want;
    static CLayer values[8];
    std::uniform_int_distribution<int32_t> key(-300, 300), op(0, 2), value(0, 7);
    for (int step = 0; step < 20000; ++step) {
        // Every 97th step the key gets bit 31 set over its low 8 bits, so large negative keys are
        // mixed in with the small ones.
        const int32_t k = step % 97 == 0 ? int32_t(0x80000000u | uint32_t(key(random) & 0xFF)) : key(random);
        // op gives 0 to 2, so about two steps in three insert or replace a key and one in three
        // removes a key, which may already be absent.
        if (op(random) < 2) {
            CLayer* v = &values[value(random)];
            map.Insert(k, v);
            want[k] = v;
        } else {
            map.Remove(k);
            want.erase(k);
        }
        // Every 500 steps the map's count must equal the standard map's size, and each wanted key
        // must map to the same value.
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
    // Layers are created at depths 100, 100, 200 and 0. b, created after a at the same depth, is
    // placed after a, and near is placed first.
    CLayer* a = Layer_Create(&room, 100, "a");
    CLayer* b = Layer_Create(&room, 100, "b");
    CLayer* deep = Layer_Create(&room, 200, "deep");
    CLayer* near = Layer_Create(&room, 0, "near");
    EXPECT_EQ(Ids(&room), (std::vector<int32_t>{near->id, a->id, b->id, deep->id}));
    // A layer moved nearer is placed before every layer already at its new depth, and a layer
    // moved deeper is placed after all of them. Moving deep to 100 therefore puts it ahead of a
    // and b.
    Layer_SetDepth(&room, deep, 100, false);  // nearer: before both
    EXPECT_EQ(Ids(&room), (std::vector<int32_t>{near->id, deep->id, a->id, b->id}));
    Layer_SetDepth(&room, near, 100, false);  // deeper: after all three
    EXPECT_EQ(Ids(&room), (std::vector<int32_t>{deep->id, a->id, b->id, near->id}));
    // The tail pointer follows the move, so a layer moved to the end becomes m_pLayersTail.
    EXPECT_EQ(room.m_pLayersTail, near);
    EXPECT_EQ(Layer_Count(&room), 4);
    EXPECT_EQ(Layer_GetByIndex(&room, 1), a);
    EXPECT_EQ(Layer_GetDepthById(&room, near->id), 100);
    // An unknown id gives -1, not an error, from Layer_GetDepthById.
    EXPECT_EQ(Layer_GetDepthById(&room, 999), -1);
}

// The two rooms load layers with ids 5, 9 and 4. The highest of them, 9, becomes LayerMaxLoadedId,
// and new ids continue from it.
TEST_F(LayerTest, IdsFollowTheHighestLoadedAndNamesMatchWithoutCase)
{
    ASSERT_TRUE(LoadLayered("room r\n flags 0x00020000\n layer First 5 none 10 0 0 0 0 1 1\n"
                            " layer Second 9 none 20 0 0 0 0 1 1\nend\n"
                            "room s\n flags 0x00020000\n layer Low 4 none 0 0 0 0 0 1 1\nend\n"))
        << log_;
    EXPECT_EQ(LayerMaxLoadedId, 9);
    // Named and dynamic layers draw ids from one counter: 10 and then 11.
    EXPECT_EQ(Layer_Create(&room, 0, nullptr)->id, 10);
    EXPECT_EQ(Layer_CreateDynamic(&room, 0)->id, 11);
    // Setting the loaded maximum to 4, below ids already given out, does not lower the counter,
    // and the next id is 12.
    Layer_SetMaxLoadedId(4);
    EXPECT_EQ(Layer_Create(&room, 0, nullptr)->id, 12);

    CLayer* far = Layer_Create(&room, 50, "Trees");
    CLayer* nearer = Layer_Create(&room, -50, "TREES");
    // Names match without regard to case. When two layers match, the one earlier in the list is
    // returned; here that is the layer at depth -50, which is nearer.
    EXPECT_EQ(Layer_FindByName(&room, "trees"), nearer);
    Layer_Destroy(&room, nearer->id);
    EXPECT_EQ(Layer_FindByName(&room, "tReEs"), far);
    // The whole name must match, so "Tree" does not find "Trees".
    EXPECT_EQ(Layer_FindByName(&room, "Tree"), nullptr);
    CRoom* definition = Room_Find(0);
    ASSERT_NE(definition, nullptr);
    // Room definitions from the loaded file can also be searched by name, and the search finds the
    // layer loaded with id 9.
    EXPECT_EQ(Layer_FindByName(definition, "second")->id, 9);
}

// Both layers are dynamic and each holds one instance, so after the merge the room should hold one
// layer with two elements.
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
    // The room's instance map must point to the surviving layer too, or lookups by instance id
    // would return the layer that was destroyed.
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
    // There are 12 instances for 40 rounds; each round makes a dynamic layer at 10 and another at
    // 20 and adds 0 to 5 elements to each.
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
                // what == 0 adds a sprite, and a sprite is also added once all 12 instances are in
                // use; what == 1 adds an active instance, and what == 2 adds a deactivated one
                // that also has its list flag set.
                if (what == 0 || used == instances.size()) {
                    AddSprite(layer);
                    continue;
                }
                CInstance* inst = instances[used++];
                // Instances are used again in later rounds, after Layer_ClearRoomLayers. Clearing
                // IF_ON_LAYER matters here: Layer_AddInstance does nothing for an instance that
                // still carries the flag.
                inst->m_instFlags &= ~(IF_DEACTIVATED | IF_IN_DEACTIVATED_LIST | IF_ON_LAYER);
                if (what == 2)
                    inst->m_instFlags |= IF_DEACTIVATED | IF_IN_DEACTIVATED_LIST;
                Layer_AddInstance(&room, layer, inst);
            }
        }
        const int32_t total = s->elementCount + t->elementCount;
        // Moving s to t's depth with the last argument true merges s into t, so only one layer may
        // remain, holding every element of both.
        Layer_SetDepth(&room, s, 20, true);
        ASSERT_EQ(Layer_Count(&room), 1);
        ASSERT_EQ(t->elementCount, total);
        int run = 0, counted = 0;
        for (const CLayerElement* e = t->elementHead; e != nullptr; e = e->next, ++counted) {
            ASSERT_EQ(e->layer, t);
            // Each merged element must still be found through the room's element map, and its
            // layer pointer must point to t.
            ASSERT_EQ(Layer_FindElement(&room, e->id, nullptr), e);
            const CInstance* i =
                e->kind == LAYER_ELEMENT_INSTANCE ? static_cast<const CLayerInstanceElement*>(e)->instance : nullptr;
            // Each element is ranked: 0 for an active instance, 1 for a non-instance and 2 for a
            // deactivated instance. The ranks must never fall along the list, which gives the
            // three runs.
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

// Objects a and b both have event 1 0. a's code notes 1, and b's code first destroys the same
// layer again through kiln_destroy_layer and then notes 1.
TEST_F(LayerTest, DestroyingALayerDestroysItsInstancesOnce)
{
    ASSERT_TRUE(LoadLayered(NoteCode("gone", 1) +
                            "code again\n call.i kiln_destroy_layer 0\n popz.v\n"
                            " push.d 1\n conv.d.v\n call.i kiln_note 1\n popz.v\n exit.i\nend\n"
                            "object a\n event 1 0 gone\nend\nobject b\n event 1 0 again\nend\n"))
        << log_;
    // The built-in destroys a layer of Room_Current(), so the fixture's room must be current while
    // the destroy events run.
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
    // Once the layer is gone, the room's element map and instance map must both be empty; that
    // includes the entry for the id -14 element.
    EXPECT_EQ(room.m_elementMap.Count(), 0);
    EXPECT_EQ(room.m_instanceMap.Count(), 0);
    Room_SetCurrent(nullptr);
}

// ---- elements ----------------------------------------------------------------------------------------

TEST_F(LayerTest, NewElementsStandAfterTheActiveInstances)
{
    // Instances are linked at the head, so b, added last, comes first. The sprite is placed after
    // the run of active instances, at the tail here.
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
    // With no instance of id 424242, asking for realisation leaves the element unrealised. It does
    // not count as an active instance.
    Layer_AddNewElement(&room, other, waiting, true);  // no such instance: stays unrealised
    EXPECT_FALSE(waiting->realised);
    // There is no active instance ahead of it, so the sprite goes to the head, in front of the
    // unrealised instance element.
    AddSprite(other);
    EXPECT_EQ(Kinds(other), (std::vector<std::string>{"k4", "i424242"}));
    // The instance takes the depth of the layer it joined, which is 0.
    EXPECT_EQ(b->i_depth, 0.0f);
    EXPECT_EQ(Layer_FindElementInLayer(other, waiting->id), waiting);
}

TEST_F(LayerTest, RemovingElementsClearsTheCacheAndEmptyDynamicLayersGoOnlyWhenAsked)
{
    // One dynamic layer at depth 5 with two sprites. Every lookup below goes through the room.
    CLayer* dynamic = Layer_CreateDynamic(&room, 5);
    const int32_t first = AddSprite(dynamic);
    const int32_t second = AddSprite(dynamic);
    CLayer* found = nullptr;
    // A lookup by id reports the layer that holds the element and leaves it in m_pElementCache.
    ASSERT_NE(Layer_FindElement(&room, first, &found), nullptr);
    EXPECT_EQ(found, dynamic);
    EXPECT_EQ(room.m_pElementCache->id, first);
    // Removing the element that is in the cache clears the cache, so a later lookup can never
    // return a removed element.
    Layer_RemoveElement(&room, first, false, false);
    EXPECT_EQ(room.m_pElementCache, nullptr);
    EXPECT_EQ(Layer_FindElement(&room, first, nullptr), nullptr);
    // Both flags false: the dynamic layer, now empty, stays in the room.
    Layer_RemoveElement(&room, second, false, false);
    EXPECT_EQ(Layer_FindById(&room, dynamic->id), dynamic);  // empty, kept
    const int32_t third = AddSprite(dynamic);
    // With the third argument true, removing the last element also removes the empty dynamic
    // layer, and the room has no layers left.
    Layer_RemoveElement(&room, third, true, false);
    EXPECT_EQ(Layer_Count(&room), 0);
}

TEST_F(LayerTest, ALegacyTileBatchTakesBlocksOfThirtyTwo)
{
    // The batch buffer built here holds a 4-byte tile count, then one pointer for each tile, then
    // the tile records of ROOM_RECORD_SIZE bytes that those pointers reach.
    CLayer* layer = Layer_Create(&room, 0, "tiles");
    auto* batch = static_cast<CLayerOldTilemapElement*>(Layer_NewElement(LAYER_ELEMENT_OLDTILEMAP));
    constexpr int32_t n = 33;
    const size_t head = 4 + sizeof(uint8_t*) * n;
    batch->tiles = static_cast<uint8_t*>(KILN_ALLOC(head + ROOM_RECORD_SIZE * n, true));
    memcpy(batch->tiles, &n, 4);
    // Record i gets i at offset 0 and the same word at offset 44. The tests read the first back as
    // the tile's x and the second as its colour and alpha.
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* record = batch->tiles + head + ROOM_RECORD_SIZE * size_t(i);
        RoomRecord_PutI32(record, 0, i);
        RoomRecord_PutI32(record, 44, int32_t(0x80FF0000u));
        memcpy(batch->tiles + 4 + sizeof(uint8_t*) * size_t(i), &record, sizeof record);
    }
    const int32_t blocksFree = LayerTileBlockPool.freeCount;
    // Realising splits the 33 tiles into blocks of 32: a full block of 32 and a block holding 1,
    // so tile 32 is the first tile of the second block, with x 32.
    Layer_AddNewElement(&room, layer, batch, true);
    ASSERT_EQ(batch->blockCount, 2);
    EXPECT_EQ(batch->blockHead->used, 32);
    EXPECT_EQ(batch->blockTail->used, 1);
    EXPECT_EQ(batch->blockTail->tiles[0].x, 32.0f);
    // The checks take the colour from the low 24 bits of the word and turn the high byte 0x80 into
    // alpha 128/255.
    EXPECT_EQ(batch->blockHead->tiles[3].colour, 0xFF0000u);
    EXPECT_FLOAT_EQ(batch->blockHead->tiles[3].alpha, 128.0f / 255.0f);
    // Unrealising returns both blocks to LayerTileBlockPool, so its free count is back to the
    // value recorded before, while the batch's own tile list is kept.
    Layer_UnrealiseElement(&room, batch);
    EXPECT_EQ(batch->blockCount, 0);
    EXPECT_EQ(LayerTileBlockPool.freeCount, blocksFree);
    EXPECT_EQ(batch->tileCount, n);  // the list stays
}

// InstanceId + 1 is the id that the next Create takes, so the element names an instance that does
// not exist yet.
TEST_F(LayerTest, AnInstanceElementWaitsForItsInstance)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    CLayer* layer = Layer_Create(&room, 7, "l");
    CLayerInstanceElement* e = Layer_NewInstanceElement();
    e->instanceId = InstanceId + 1;
    Layer_AddNewElement(&room, layer, e, false);
    // A realise pass that finds no such instance leaves the element waiting rather than failing or
    // dropping it.
    Layer_RealiseRoomElements(&room);
    EXPECT_FALSE(e->realised);
    CInstance* late = Create(0);  // takes that id
    ASSERT_EQ(late->i_id, e->instanceId);
    // A later pass over the room links the element to the new instance, sets its layer id and
    // marks it IF_ON_LAYER.
    Layer_RealiseRoomElements(&room);
    EXPECT_TRUE(e->realised);
    EXPECT_EQ(e->instance, late);
    EXPECT_EQ(late->m_layerId, layer->id);
    EXPECT_TRUE(late->m_instFlags & IF_ON_LAYER);
    // Adding it again: flag set, nothing happens; with the flag cleared the
    // realised element refuses a second one.
    Layer_AddInstance(&room, layer, late);
    late->m_instFlags &= ~IF_ON_LAYER;
    // The message is printed to stdout, and CaptureStdout collects it so its text can be checked.
    // The element count stays 1.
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

// The rooms' layer records go through the loader, and each check names the field or element it
// expects to find.
TEST_F(LayerTest, TheRoomsLayerRecordsBecomeLayersAndElements)
{
    ASSERT_TRUE(LoadLayered(kLayeredRoom)) << log_;
    CRoom* d = Room_Find(0);
    ASSERT_NE(d, nullptr);
    // The definition's layers are in depth order: -100, -60, -50, 0, 100 and 200.
    EXPECT_EQ(Ids(d), (std::vector<int32_t>{13, 12, 11, 7, 9, 5}));
    CLayer* back = Layer_FindById(d, 5);
    EXPECT_EQ(back->xOffset, 1.0f);
    EXPECT_EQ(back->hSpeed, 0.5f);
    ASSERT_NE(back->effectInfo, nullptr);
    EXPECT_STREQ(back->effectInfo->type, "_filter_tint");
    EXPECT_TRUE(back->effectInfo->affectsThisLayerOnly);
    // The two g_Amount lines form one parameter holding two values, in file order. The colour
    // parameter gives four floats, and the type 2 image parameter is not stored.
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
    // The Back layer's single element is its background, which carries the index, the tiling flag
    // and the alpha from the high byte of its colour word.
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
    // A tile map record whose tile set is -1 gives the layer no element.
    EXPECT_TRUE(Kinds(Layer_FindById(d, 12)).empty());  // tile set -1
    EXPECT_FALSE(Layer_FindById(d, 13)->effectInfo->affectsThisLayerOnly);

    // The running room holds them in file order, with the same ids.
    CRoom runtime;
    // Copying to a running room reverses each layer's elements back into file order, so the copy's
    // head is the definition's tail, with the same id.
    Layer_CopyRoomLayers(&runtime, d);
    EXPECT_EQ(Ids(&runtime), Ids(d));
    CLayer* copied = Layer_FindById(&runtime, 7);
    EXPECT_EQ(Kinds(copied), (std::vector<std::string>{"k7", "k7", "k4"}));
    EXPECT_EQ(static_cast<CLayerTileElement*>(copied->elementHead)->x, 1.0f);
    EXPECT_EQ(copied->elementHead->id, assets->elementTail->id);
    EXPECT_EQ(Layer_FindById(&runtime, 5)->effectInfo->paramCount, 2);
    auto* mapCopy = static_cast<CLayerTilemapElement*>(Layer_FindById(&runtime, 11)->elementHead);
    // The copied tile map has its own cell buffer, so the running room can change cells without
    // touching the definition.
    EXPECT_NE(mapCopy->cells, tiles->cells);
    EXPECT_EQ(mapCopy->cells[0], 5u);
    // The local room has to be cleared here, because TearDown clears only the fixture's room.
    Layer_ClearRoomLayers(&runtime);
}

// The list is checked before the room changes: a bad one fails the load
// with the room and the layer named.
TEST_F(LayerTest, BadLayerListsAreRefused)
{
    // The bytes as built: a load patches the instance records in place.
    std::vector<GameBuilderError> errors;
    // The good bytes are built once, and each case restores them before patching, so a case never
    // sees the change made by another case.
    ASSERT_TRUE(GameBuilder_Build(std::string("header\n version 17\n major 2\nend\n") + kLayeredRoom, file_, errors));
    const std::vector<uint8_t> good = file_;
    // The offsets follow the file's pointers: the ROOM chunk's first entry, then its layer list at
    // entry + 88, then record 0 (Back) and record 3 (Map), read from the pointer slots of the
    // list.
    const uint32_t entry = Get32(uint32_t(ChunkAt("ROOM")) + 4);
    const uint32_t list = Get32(entry + 88);
    const uint32_t back = Get32(list + 4), map = Get32(list + 16);
    // Each case writes one 32-bit word; its name says what the patched word makes of the file, and
    // says holds text that the log must contain.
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
        // After each refused load the room and the world are ended, so the next case loads from a
        // clean state.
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
    // Object a has depth 30, and the room's Inst layer names 100002 and then 100001; 100003 is
    // named by no layer list.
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
    // Elements follow the order of the layer list, with 100002 first, whatever order the instance
    // records come in.
    EXPECT_EQ(Kinds(inst), (std::vector<std::string>{"i100002", "i100001"}));
    CInstance* loose = InstanceIdMap_Find(100003);
    CLayer* dynamic = Layer_FindById(r, loose->m_layerId);
    ASSERT_NE(dynamic, nullptr);
    EXPECT_TRUE(dynamic->dynamic);
    // The instance that no list names goes to a dynamic layer at its object's depth, 30.
    EXPECT_EQ(dynamic->depth, 30);
    EXPECT_EQ(InstanceIdMap_Find(100001)->i_depth, 0.0f);  // the layer's depth
    // An instance made at depth 50 in a room without a layer there gets a new layer at 50.
    CInstance* made = r->CreateInstanceAtDepth(50, 0, 0, 0);
    EXPECT_EQ(Layer_FindById(r, made->m_layerId)->depth, 50);
    // instance_create_layer by id and by name (without case).
    CInstance* byId = Command_InstanceCreateLayer(0, 4, nullptr, nullptr, 1, 2);
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->m_layerId, 4);
    // The instance made on layer 4 stands at the head of that layer, and the room's instance map
    // points to that same element.
    EXPECT_EQ(inst->elementHead, r->m_instanceMap.Find(byId->i_id) != nullptr ? *r->m_instanceMap.Find(byId->i_id)
                                                                             : nullptr);
    CInstance* byName = Command_InstanceCreateLayerName(0, "inst", nullptr, nullptr, 1, 2);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->m_layerId, 4);
    CaptureStdout capture;
    // An unknown layer id gives no instance and prints "Specified layer does not exist".
    EXPECT_EQ(Command_InstanceCreateLayer(0, 999, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_NE(capture.Finish().find("Specified layer does not exist"), std::string::npos);
    Room_EndRoom();
    EXPECT_EQ(Room_Current(), nullptr);
}

// A persistent instance lands on the layer of its old layer's name (matched
// without case), which is made at its depth when the room has none.
TEST_F(LayerTest, CarriedInstancesFollowTheirLayersName)
{
    // Room one has Keep at depth 7, room two has no layers, and room three has KEEP with id 8 at
    // depth -3.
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
    // Room two has no layer of that name, so one is made with the carried name and the old depth,
    // 7, and it is not dynamic.
    CLayer* made = Layer_FindById(Room_Current(), carried->m_layerId);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name, "Keep");
    EXPECT_FALSE(made->dynamic);
    EXPECT_EQ(made->depth, 7);
    Room_EndRoom();
    ASSERT_TRUE(Room_StartRoom(2, false));
    // In room three the name matches KEEP, so the carried instance moves to layer 8 and takes its
    // depth, -3.
    EXPECT_EQ(carried->m_layerId, 8);
    EXPECT_EQ(carried->i_depth, -3.0f);
    Room_EndRoom();
}

// A persistent room keeps its elements unrealised while stored and links
// them again when entered.
TEST_F(LayerTest, AStoredRoomsElementsAreLinkedAgainOnReturn)
{
    // Room kept is persistent and has one instance on layer 4. The room other exists only so that
    // kept can be left and entered again.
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
    // When the room is left, its element stays in the stored room, unrealised and with no instance
    // pointer.
    auto* e = static_cast<CLayerInstanceElement*>(layer->elementHead);
    EXPECT_FALSE(e->realised);
    EXPECT_EQ(e->instance, nullptr);
    ASSERT_TRUE(Room_StartRoom(1, false));
    Room_EndRoom();
    ASSERT_TRUE(Room_StartRoom(0, false));
    // On its return the room is the same CRoom object. The element keeps its old id and is linked
    // to the live instance 100001.
    EXPECT_EQ(Room_Current(), kept);
    EXPECT_TRUE(e->realised);
    EXPECT_EQ(e->id, elementId);
    EXPECT_EQ(e->instance, InstanceIdMap_Find(100001));
    EXPECT_EQ(e->instance->m_layerId, 4);
    Room_EndRoom();
}

// ---- instances following their depth ------------------------------------------------------------

TEST_F(LayerTest, InstancesFollowTheirDepthAcrossLayers)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    Room_SetCurrent(&room);
    // Without a layer: depth 0 makes the dynamic layer at 0, 0.7 joins it.
    CInstance* first = Create(0, 0.0f);
    CInstance* second = Create(0, 0.7f);
    Layer_AssignInstance(&room, first);
    Layer_AssignInstance(&room, second);
    ASSERT_EQ(Layer_Count(&room), 1);
    EXPECT_TRUE(room.m_pLayers->dynamic);
    EXPECT_EQ(first->m_layerId, second->m_layerId);
    EXPECT_EQ(second->i_depth, 0.0f);
    Layer_ClearRoomLayers(&room);

    struct Case {
        const char* what;
        bool named;          // a named layer at 0, else a dynamic one at 100
        int32_t otherAt;     // a dynamic layer standing there (INT32_MIN: none)
        float depth;         // the new depth
        bool sameLayer;      // the instance stays on (or takes) its layer
        int32_t layerDepth;  // its layer's depth afterwards
        bool oldGone;        // its first layer was destroyed
    };
    // In the first three cases the instance starts alone on a dynamic layer at 100. A move within
    // 20 takes the layer along; 130 is too far, so the instance goes to a new layer and the empty
    // old one is destroyed; a dynamic layer already at 110 takes the instance in.
    const Case cases[] = {
        {"takes its layer", false, INT32_MIN, 110, true, 110, false},
        {"moves to a new layer", false, INT32_MIN, 130, false, 130, true},
        {"merges into the layer at 110", false, 110, 110, false, 110, true},
        {"leaves a named layer", true, INT32_MIN, 5, false, 5, false},
        {"stays on a named layer", true, INT32_MIN, 0.5f, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLayer* start = c.named ? Layer_Create(&room, 0, "named") : Layer_CreateDynamic(&room, 100);
        const int32_t startId = start->id;
        CLayer* other = c.otherAt != INT32_MIN ? Layer_CreateDynamic(&room, c.otherAt) : nullptr;
        const int32_t otherId = other != nullptr ? other->id : -1;
        // The other layer gets a sprite, so it is not an empty layer when the instance arrives.
        if (other != nullptr)
            AddSprite(other);
        CInstance* i = Create(0);
        Layer_AddInstance(&room, start, i);
        i->i_depth = c.depth;
        Layer_OnInstanceDepthChange(&room, i);
        CLayer* now = Layer_FindById(&room, i->m_layerId);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->id == startId, c.sameLayer);
        EXPECT_EQ(now->depth, c.layerDepth);
        EXPECT_TRUE(now->dynamic || c.named);
        EXPECT_EQ(Layer_FindById(&room, startId) == nullptr, c.oldGone);
        if (other != nullptr) {
            EXPECT_EQ(now->id, otherId);
        }
        EXPECT_EQ(room.m_instanceMap.Find(i->i_id) != nullptr, true);
        // Each case clears the layers, so the next case starts with an empty room.
        Layer_ClearRoomLayers(&room);
    }
    Room_SetCurrent(nullptr);
}

TEST_F(LayerTest, RemovingFromTheWrongLayerChangesNothing)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    CLayer* a = Layer_Create(&room, 0, "a");
    CLayer* b = Layer_Create(&room, 1, "b");
    CInstance* i = Create(0);
    Layer_AddInstance(&room, a, i);
    CaptureStdout capture;
    // Both calls, by instance and by id, name layer b, which does not hold the instance. Each call
    // prints one integrity line and changes nothing.
    Layer_RemoveInstanceFromLayer(&room, b, i);
    Layer_RemoveInstanceIdFromLayer(&room, b, i->i_id);
    const std::string out = capture.Finish();
    const std::string line = "Layer system integrity compromised, instance " + std::to_string(i->i_id) +
                             " not on layer " + std::to_string(b->id) + "\n";
    EXPECT_EQ(out, line + line);
    EXPECT_EQ(a->elementCount, 1);
    EXPECT_EQ(i->m_layerId, a->id);
    EXPECT_TRUE(i->m_instFlags & IF_ON_LAYER);
    // By id: the element goes, the instance is not touched.
    Layer_RemoveInstanceIdFromLayer(&room, a, -1);
    EXPECT_EQ(a->elementCount, 1);
    Layer_RemoveInstanceIdFromLayer(&room, a, i->i_id);
    EXPECT_EQ(a->elementCount, 0);
    EXPECT_EQ(room.m_instanceMap.Count(), 0);
    // Removal by id takes the element and its map entry but does not change the instance, which
    // still has a's id and keeps its flag.
    EXPECT_EQ(i->m_layerId, a->id);
}

TEST_F(LayerTest, ADeactivatedInstanceOnAReusedElementEndsAtTheTail)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));
    CLayer* layer = Layer_Create(&room, 0, "l");
    CInstance* i = Create(0);
    AddSprite(layer);
    AddSprite(layer);
    CLayerInstanceElement* waiting = Layer_NewInstanceElement();
    waiting->instanceId = i->i_id;
    Layer_AddNewElement(&room, layer, waiting, false);  // head, unrealised
    ASSERT_EQ(layer->elementHead, waiting);
    // A deactivated instance belongs in the last run of the layer, so it uses the waiting element
    // and moves it from the head to the tail; the count is 3, which means no new element was made.
    i->m_instFlags |= IF_DEACTIVATED;
    Layer_AddInstance(&room, layer, i);
    EXPECT_EQ(layer->elementTail, waiting);
    EXPECT_EQ(waiting->instance, i);
    EXPECT_EQ(layer->elementCount, 3);
    // Activated again, its element goes back to the head.
    i->m_instFlags &= ~IF_DEACTIVATED;
    // Once the instance is active again, updating the order moves its element back to the head,
    // into the run of active instances.
    Layer_UpdateInstanceOrder(&room, i);
    EXPECT_EQ(layer->elementHead, waiting);
}

// ---- layer scripts -----------------------------------------------------------------------------------

class LayerScriptTest : public LayerTest {
protected:
    // A method held by nothing but what the test gives it to.
    static CScriptRef* Method()
    {
        // Nothing holds the new object except what the test stores it in, so its life depends only
        // on those holders.
        auto* m = new CScriptRef();
        m->m_class = "Function";
        return m;
    }
    static RValue ObjectValue(VXObjectBase* o)
    {
        RValue v;
        // v64 is zeroed before the pointer is stored, so no stale bytes remain in the value's
        // unused part.
        v.v64 = 0;
        v.pObj = o;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        return v;
    }
    static void Collect()
    {
        // A full collection, then a wait for the collector thread, then processing of the decref
        // list: objects that are no longer reachable are gone before the next check.
        GC_CollectAll();
        GC_WaitForThread();
        GC_ProcessDecrefList();
    }
    // A weak reference to the object (a root itself) telling whether it lives.
    static CWeakRef* Probe(VXObjectBase* target)
    {
        auto* weak = new CWeakRef();
        // The weak reference is a root, so it outlives the collection. It is registered with its
        // target, and when the target dies its m_target becomes null.
        GC_AddRoot(weak);
        weak->SetTarget(target);
        target->AddWeakRef(weak);
        return weak;
    }
};

TEST_F(LayerScriptTest, InvalidReferencesRaiseAndKeepTheOldValue)
{
    CLayer* layer = Layer_Create(&room, 0, "l");
    RValue three;
    SetReal(&three, 3);
    // A valid begin script, the real 3, is stored first, so each bad value below can be shown to
    // leave it in place.
    layer->SetBeginScript(three);
    RValue undefined;
    SetUndefined(&undefined);
    VXObjectBase* plain = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    for (const RValue& bad : {undefined, ObjectValue(plain)}) {
        std::string message = "<no error>";
        try {
            layer->SetBeginScript(bad);
        } catch (const VXKSLException& e) {
            const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
            message = m != nullptr && ValueStringText(*m) != nullptr ? ValueStringText(*m) : "<no message>";
        }
        // The raised error leaves g_ErrorFlag set, so it is cleared after each case before the
        // next one runs.
        g_ErrorFlag = false;
        EXPECT_EQ(message, "layer_script_begin :: invalid script reference");
        EXPECT_EQ(ValueKind(layer->beginScript), uint32_t(VALUE_REAL));
        EXPECT_EQ(layer->beginScript.val, 3.0);
    }
    // A bad value never gets stored, so no object was kept and no gc proxy was made.
    EXPECT_EQ(layer->gcProxy, nullptr) << "no object was stored";
    // A replaced string value gives its reference back.
    RValue text;
    MakeStringValue(&text, "fx");
    layer->SetEffect(text);
    // While the layer holds the string it adds one reference, and replacing it with a real
    // releases that reference.
    EXPECT_EQ(text.pRefString->refCount, 2);
    layer->SetEffect(three);
    EXPECT_EQ(text.pRefString->refCount, 1);
    ReleaseValue(&text);
}

TEST_F(LayerScriptTest, AMethodHeldOnlyByALayerLivesAsLongAsTheLayer)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));  // the collector's roots
    CLayer* layer = Layer_Create(&room, 0, "l");
    CScriptRef* method = Method();
    CWeakRef* probe = Probe(method);
    layer->SetEndScript(ObjectValue(method));
    // Storing an object value makes a proxy of kind container. Through that proxy the collector
    // sees the method held by the layer.
    ASSERT_NE(layer->gcProxy, nullptr);
    EXPECT_EQ(static_cast<Layer_GCProxy*>(layer->gcProxy)->m_kind, OBJECT_KIND_CONTAINER);
    Collect();
    EXPECT_EQ(probe->m_target, method);
    // Once the layer is destroyed nothing holds the method, so the next collection frees it and
    // the probe's target becomes null.
    Layer_Destroy(&room, layer->id);
    Collect();
    EXPECT_EQ(probe->m_target, nullptr);
    GC_RemoveRoot(probe);
}

TEST_F(LayerScriptTest, TheHostIsMadeForScriptIndicesAndMethodsAndGoesAtRoomEnd)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"
                            "room r\n flags 0x00020000\n"
                            " layer A 1 assets 0 0 0 0 0 1 1\n layer B 2 tilemap 5 0 0 0 0 1 1\n"
                            " layer_tilemap 0 2 1 1 2\nend\n"))
        << log_;
    CRoom* definition = Room_Find(0);
    ASSERT_NE(definition, nullptr);
    CLayer* a = Layer_FindById(definition, 1);
    RValue v;
    struct Case {
        double begin, end;
        bool host;
    } const cases[] = {{-1, -1, false}, {0, -1, true}, {-1, 2, true}};
    for (const Case& c : cases) {
        // The host is deleted before each case, so the check sees only the host made by that
        // case's copy.
        Layer_DeleteScriptHost();
        SetReal(&v, c.begin);
        a->SetBeginScript(v);
        SetReal(&v, c.end);
        a->SetEndScript(v);
        Layer_CopyRoomLayers(&room, definition);
        EXPECT_EQ(Layer_ScriptHostIfMade() != nullptr, c.host) << c.begin << " " << c.end;
        EXPECT_EQ(ValueToInt32(Layer_FindById(&room, 1)->beginScript), int32_t(c.begin));
    }
    // The definition's tile-map mask stays with the definition.
    auto* defMap = static_cast<CLayerTilemapElement*>(Layer_FindById(definition, 2)->elementHead);
    defMap->mask = 0x1F;
    Layer_CopyRoomLayers(&room, definition);
    auto* map = static_cast<CLayerTilemapElement*>(Layer_FindById(&room, 2)->elementHead);
    // The definition's mask of 0x1F is not copied, and the running copy has mask 0x7FFFFFFF; its
    // id and cells come from the definition.
    EXPECT_EQ(map->mask, 0x7FFFFFFFu);
    EXPECT_EQ(map->id, defMap->id);
    EXPECT_EQ(map->cells[1], 2u);
    // Unrealising the room's elements deletes the script host.
    Layer_UnrealiseRoomElements(&room);
    EXPECT_EQ(Layer_ScriptHostIfMade(), nullptr);
    // The definition's scripts are put back to -1, so a later copy of this definition within the
    // test makes no host.
    SetReal(&v, -1);
    a->SetBeginScript(v);
    a->SetEndScript(v);
}

// ---- rooms entered again ---------------------------------------------------------------------------

TEST_F(LayerTest, ARoomEnteredTwiceHasTheSameIds)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"
                            "room r\n flags 0x00020000\n"
                            " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                            " layer Inst 4 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
                            " layer Assets 5 assets 10 0 0 0 0 1 1\n"
                            " layer_tile 1 0 1 0 0 16 16 100 7 1 1 0xFFFFFFFF\n"
                            " layer_tile 2 0 1 16 0 16 16 100 8 1 1 0xFFFFFFFF\n"
                            "end\nroom other\nend\n"))
        << log_;
    // Each element is encoded as layer id × 1000 + element id, which keeps the pairs distinct
    // while element ids stay below 1000.
    auto ids = [] {
        std::vector<int32_t> out;
        for (const CLayer* l = Room_Current()->m_pLayers; l != nullptr; l = l->next)
            for (const CLayerElement* e = l->elementHead; e != nullptr; e = e->next)
                out.push_back(l->id * 1000 + e->id);
        return out;
    };
    ASSERT_TRUE(Room_StartRoom(0, false));
    const std::vector<int32_t> first = ids();
    EXPECT_EQ(first.size(), 3u);
    Room_EndRoom();
    ASSERT_TRUE(Room_StartRoom(1, false));
    Room_EndRoom();
    ASSERT_TRUE(Room_StartRoom(0, false));
    // Leaving for another room and coming back rebuilds the layers with the same layer and element
    // ids, in the same order.
    EXPECT_EQ(ids(), first);
    Room_EndRoom();
}

// ---- saved layers ----------------------------------------------------------------------------------

TEST_F(LayerScriptTest, SavedLayersComeBackWithTheirElements)
{
    ASSERT_TRUE(LoadLayered("object a\nend\n"));  // the collector's roots
    CLayer* layer = Layer_Create(&room, 7, "Saved");
    layer->xOffset = 3;
    layer->hSpeed = 0.5f;
    // The begin script is a method object and the end script is the index 3. The two take
    // different paths when saved.
    layer->SetBeginScript(ObjectValue(Method()));
    RValue v;
    SetReal(&v, 3);
    layer->SetEndScript(v);
    auto* bg = static_cast<CLayerBackgroundElement*>(Layer_NewElement(LAYER_ELEMENT_BACKGROUND));
    bg->background = new LayerBackground();
    bg->background->index = 4;
    bg->background->stretch = true;
    bg->background->colour = 0x123456;
    bg->background->imageIndex = 2.5f;
    Layer_AddNewElement(&room, layer, bg, true);
    auto* sprite = static_cast<CLayerSpriteElement*>(Layer_NewElement(LAYER_ELEMENT_SPRITE));
    sprite->spriteIndex = 9;
    sprite->imageIndex = 5;
    sprite->xScale = 2;
    sprite->angle = 45;
    sprite->colour = 0x80FF00FF;
    sprite->x = 11;
    Layer_AddNewElement(&room, layer, sprite, true);
    auto* map = static_cast<CLayerTilemapElement*>(Layer_NewElement(LAYER_ELEMENT_TILEMAP));
    map->tileSet = 2;
    map->width = 3;
    map->height = 2;
    map->cells = static_cast<uint32_t*>(KILN_ALLOC(6 * 4, false));
    // Cell 5 also has bit 28 set, so the round trip is checked on the high bits as well as the low
    // ones.
    for (uint32_t c = 0; c < 6; ++c)
        map->cells[c] = c + 1 + (c == 5 ? (1u << 28) : 0);
    map->mask = 0xFF;
    Layer_AddNewElement(&room, layer, map, true);
    for (int k = 0; k < 2; ++k) {
        auto* tile = static_cast<CLayerTileElement*>(Layer_NewElement(LAYER_ELEMENT_TILE));
        tile->visible = true;
        tile->background = k;
        tile->sourceX = 16 * k;
        Layer_AddNewElement(&room, layer, tile, true);
    }
    MemoryBuffer b;
    Layer_Serialise(layer, &b);
    const std::vector<uint8_t> bytes = b.bytes;

    CRoom restored;
    // The id counter is zeroed before the parse, so the check at Layer_Create shows that reading
    // the saved layer moves the counter past the restored id.
    LayerLastId = 0;
    Layer_DeleteScriptHost();
    CLayer* back = Layer_Parse(&b);
    ASSERT_NE(back, nullptr);
    // The parse must use exactly the bytes that were written, neither leaving any nor reading past
    // them.
    EXPECT_EQ(b.at, bytes.size());
    Layer_ReadSaved(&restored, back, true);
    EXPECT_NE(Layer_ScriptHostIfMade(), nullptr) << "end script 3 asks for the host";
    // A method is not saved as a script, so it comes back as -1, while the index 3 survives.
    EXPECT_EQ(ValueToInt32(back->beginScript), -1) << "a method comes back as -1";
    EXPECT_EQ(ValueToInt32(back->endScript), 3);
    EXPECT_EQ(ValueKind(back->effect), uint32_t(VALUE_INT32));
    EXPECT_EQ(back->effect.v32, -1);
    EXPECT_STREQ(back->name, "Saved");
    EXPECT_EQ(back->xOffset, 3.0f);
    EXPECT_EQ(back->hSpeed, 0.5f);
    // Grouped by kind, each group last-read first.
    EXPECT_EQ(Kinds(back), (std::vector<std::string>{"k7", "k7", "k4", "k5", "k1"}));
    auto* s = static_cast<CLayerSpriteElement*>(back->elementHead->next->next);
    // A sprite's image index is not restored and comes back as 0, while its other fields are kept.
    EXPECT_EQ(s->imageIndex, 0.0f);
    EXPECT_EQ(s->spriteIndex, 9);
    EXPECT_EQ(s->xScale, 2.0f);
    EXPECT_EQ(s->angle, 45.0f);
    EXPECT_EQ(s->colour, 0x80FF00FFu);
    EXPECT_EQ(s->x, 11.0f);
    auto* m = static_cast<CLayerTilemapElement*>(s->next);
    ASSERT_EQ(m->width * m->height, 6);
    EXPECT_EQ(std::vector<uint32_t>(m->cells, m->cells + 6), std::vector<uint32_t>(map->cells, map->cells + 6));
    EXPECT_EQ(m->mask, 0xFFu);
    auto* g = static_cast<CLayerBackgroundElement*>(m->next)->background;
    EXPECT_TRUE(g->stretch);
    EXPECT_EQ(g->colour, 0x123456u);
    EXPECT_EQ(g->imageIndex, 2.5f);
    // Restored tiles resolve by their fresh ids; a later layer never takes
    // the restored id.
    for (CLayerElement* e = back->elementHead; e != nullptr; e = e->next)
        EXPECT_EQ(Layer_FindElement(&restored, e->id, nullptr), e);
    EXPECT_NE(Layer_Create(&restored, 0, "later")->id, back->id);
    Layer_ClearRoomLayers(&restored);
    Layer_DeleteScriptHost();

    // Every cut of the record is refused and leaks nothing.
    for (size_t cut = 0; cut < bytes.size(); cut += 3) {
        MemoryBuffer part;
        part.bytes.assign(bytes.begin(), bytes.begin() + cut);
        EXPECT_EQ(Layer_Parse(&part), nullptr) << cut;
    }
    // A tile map whose size the bytes do not back is refused before it
    // allocates.
    MemoryBuffer huge;
    // A layer made without a room is serialised and freed at once; its bytes serve as a base for a
    // hand-made record.
    CLayer* plain = Layer_Create(nullptr, 0, nullptr);
    Layer_Serialise(plain, &huge);
    Layer_Free(plain);
    // The last 12 bytes are replaced: a tile-map count of 1 with one map record declaring 100000
    // by 100000 cells, followed by sprite and tile counts of 0.
    huge.bytes.resize(huge.bytes.size() - 12);  // the tile-map, sprite and tile counts
    for (int32_t w : {1, 0, 0}) {
        huge.WriteS32(w);
        if (w == 1) {
            huge.WriteS32(0);
            huge.WriteString("");
            huge.WriteF32(0);
            huge.WriteF32(0);
            huge.WriteS32(100000);
            huge.WriteS32(100000);
            huge.WriteF32(0);
        }
    }
    // The record has no cell bytes behind the declared size, so it must be refused before any
    // buffer is allocated for the cells.
    EXPECT_EQ(Layer_Parse(&huge), nullptr);
}

// ---- the layer step ----------------------------------------------------------------------------------

bool FourFrames(int32_t sprite, int32_t* frames, float* speed, int32_t* type)
{
    // Only sprite 1 reports playback: 4 frames at speed 15 with type 0. Every other index reports
    // none, which is how the missing sprite below is handled.
    if (sprite != 1)
        return false;
    *frames = 4;
    *speed = 15;
    *type = 0;
    return true;
}

// Tile set 0 has a frame time of 100000 us and 8 frames per tile, set 1 has a frame time of 0, and
// set 2 has no frames per tile.
bool TenthOfASecond(int32_t set, int64_t* frameTime, int32_t* framesPerTile)
{
    *frameTime = set == 0 ? 100000 : set == 1 ? 0 : 100000;
    *framesPerTile = set == 2 ? 0 : 8;
    return true;
}

TEST_F(LayerTest, TheStepScrollsLayersAndAnimatesElements)
{
    // The hooks are global. They are saved before being replaced here and put back at the end.
    const LayerHooksT saved = LayerHooks;
    LayerHooks.spritePlayback = FourFrames;
    LayerHooks.tileSetAnimation = TenthOfASecond;
    CLayer* layer = Layer_Create(&room, 0, "l");
    layer->hSpeed = 2;
    layer->vSpeed = -1;
    auto addBackground = [&](int32_t type) {
        auto* e = static_cast<CLayerBackgroundElement*>(Layer_NewElement(LAYER_ELEMENT_BACKGROUND));
        e->background = new LayerBackground();
        e->background->index = 1;
        e->background->imageSpeed = 0.5f;
        e->background->speedType = type;
        Layer_AddNewElement(&room, layer, e, true);
        return e->background;
    };
    LayerBackground* perFrame = addBackground(1);
    LayerBackground* perSecond = addBackground(0);
    std::vector<float> seen;
    for (int k = 0; k < 9; ++k) {
        room.StepLayers(0);  // game speed 0: per-second elements stand still
        seen.push_back(perFrame->imageIndex);
    }
    // The per-frame background uses sprite 1 and advances 0.5 each step; after 3.5 the next step
    // reaches 4, which wraps to 0 with four frames.
    EXPECT_EQ(seen, (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 0, 0.5f}));
    EXPECT_EQ(perSecond->imageIndex, 0.0f);
    // Nine steps at hSpeed 2 and vSpeed -1 move the layer's offsets to 18 and -9.
    EXPECT_EQ(layer->xOffset, 18.0f);
    EXPECT_EQ(layer->yOffset, -9.0f);

    // Tile maps: 10 / fps per step for 100000 us; a frame time of 0 or no
    // frames per tile leaves a number.
    CLayerTilemapElement* maps[3];
    for (int32_t set = 0; set < 3; ++set) {
        maps[set] = static_cast<CLayerTilemapElement*>(Layer_NewElement(LAYER_ELEMENT_TILEMAP));
        maps[set]->tileSet = set;
        maps[set]->frame = 0.5f;
        Layer_AddNewElement(&room, layer, maps[set], true);
    }
    room.StepLayers(40);
    // At 40 fps a step lasts 25000 us, a quarter of a 100000 us frame, so frame 0.5 becomes 0.75.
    EXPECT_FLOAT_EQ(maps[0]->frame, 0.75f);
    EXPECT_EQ(maps[1]->frame, 0.5f);
    // With no frames per tile the frame is set to 0, while a frame time of 0 leaves it at 0.5.
    EXPECT_EQ(maps[2]->frame, 0.0f);
    room.StepLayers(0);
    EXPECT_FLOAT_EQ(maps[0]->frame, 0.75f);
    for (int k = 0; k < 31; ++k)
        room.StepLayers(40);
    // Thirty-one more steps at 0.25 take 0.75 to 8.5, which wraps at 8 frames to 0.5.
    EXPECT_FLOAT_EQ(maps[0]->frame, 0.5f) << "wraps at 8 frames";

    // Sprites: playback 15 per second at 30 fps, image speed 2: one frame
    // per step; a missing sprite only wraps.
    auto* sprite = static_cast<CLayerSpriteElement*>(Layer_NewElement(LAYER_ELEMENT_SPRITE));
    sprite->spriteIndex = 1;
    sprite->imageSpeed = 2;
    sprite->imageIndex = 3;
    auto* missing = static_cast<CLayerSpriteElement*>(Layer_NewElement(LAYER_ELEMENT_SPRITE));
    missing->imageIndex = 7;
    Layer_AddNewElement(&room, layer, sprite, true);
    Layer_AddNewElement(&room, layer, missing, true);
    room.StepLayers(30);
    // 15 frames per second at 30 fps with image speed 2 gives one frame per step, so index 3 moves
    // to 4 and wraps to 0.
    EXPECT_FLOAT_EQ(sprite->imageIndex, 0.0f);
    // The missing sprite reports no playback, and its index of 7 stays as it is.
    EXPECT_EQ(missing->imageIndex, 7.0f);
    LayerHooks = saved;
}

} // namespace
