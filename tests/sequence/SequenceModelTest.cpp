// The sequence data model: change stamps, tracks with their ids, tags and
// links, the registries, and how the objects live and die with the
// collector on and off.
#include <cstring>

#include "sequence/SequenceModelSupport.h"

namespace {

using namespace sequence_test;

// A family object that counts its rebuilds.
class CountingObject : public CSequenceBaseClass {
public:
    // The test relies only on the stamps every family object takes on construction and on the
    // Rebuild counter below.
    CountingObject() { m_kind = OBJECT_KIND_TRACKKEY; }
    // Counts each rebuild, so a test can tell whether RefreshIfStale rebuilt once, twice or not at
    // all.
    void Rebuild() override { ++rebuilds; }
    int rebuilds = 0;
};

// Each call creates a new graphic track, which takes the next track id of the game.
CSequenceBaseTrack* Graphic()
{
    return SequenceTrack_New(SEQTRACK_GRAPHIC);
}

TEST_F(SequenceModelTest, StampsMoveOnePerChangeAndRebuildOncePerChange)
{
    auto* a = new CountingObject();
    EXPECT_EQ(a->m_modificationStamp, a->m_lastSeenStamp);
    // If a's stamp is n, creating a leaves the global stamp at n+1.
    EXPECT_EQ(Sequence_GetChangeStamp(), a->m_modificationStamp + 1);
    auto* b = new CountingObject();
    // b takes n+1, the value the global stamp had when b was created, so each new object moves the
    // stamps by exactly one.
    EXPECT_EQ(b->m_modificationStamp, a->m_modificationStamp + 1);
    // The return value compares the given stamp with the object's own: it is true only when the
    // object changed after that stamp.
    EXPECT_FALSE(b->RefreshIfStale(b->m_modificationStamp));
    EXPECT_TRUE(b->RefreshIfStale(b->m_modificationStamp - 1));

    // a has been stale since b was made: one rebuild, then none until the
    // global stamp moves again.
    a->RefreshIfStale(0);
    a->RefreshIfStale(0);
    EXPECT_EQ(a->rebuilds, 1);
    // b's change moves the global stamp, so a counts as stale again even though a itself did not
    // change.
    b->MarkModified();
    a->RefreshIfStale(0);
    a->RefreshIfStale(0);
    EXPECT_EQ(a->rebuilds, 2);
}

TEST_F(SequenceModelTest, StoreStampFollowsItsKeyframes)
{
    IKeyframeStore* store = KeyframeStore_New(SEQKEY_GRAPHIC);
    ASSERT_TRUE(store->InsertKeyframe(false, false, OneChannel(SEQKEY_GRAPHIC), 0, 1));
    // This is the store's stamp after the insert, so a check against it reports no change.
    const int64_t seen = store->m_modificationStamp;
    EXPECT_FALSE(store->RefreshIfStale(seen));
    // A change deep in the tree surfaces at the store.
    store->KeyAt(0)->m_channels->Find(0)[0]->MarkModified();
    EXPECT_TRUE(store->RefreshIfStale(seen));
}

TEST_F(SequenceModelTest, TrackIdsCountFromZeroPerGame)
{
    CSequenceBaseTrack* first = Graphic();
    CSequenceBaseTrack* second = SequenceTrack_New(SEQTRACK_GROUP);
    EXPECT_EQ(first->m_trackId, 0);
    EXPECT_EQ(second->m_trackId, 1);
    EXPECT_EQ(*TrackIdMap().Find(1), second);
    // Shutdown empties the registries, the track id counter included, so the next track's id is 0
    // again.
    SequenceManager_Shutdown();
    EXPECT_EQ(Graphic()->m_trackId, 0) << "the next game's ids start again";
}

TEST_F(SequenceModelTest, BuiltinParameterIdsByName)
{
    const struct {
        const char* name;
        int32_t id;
    } cases[] = {{"ROTATION", 8}, {"image_angle", 8}, {"Image_Blend", 10}, {"frame_size", 20}, {"frameSize", 20},
                 {"gain", 5},     {"paragraph_spacing", 23}, {"colour", 0}, {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(TrackBuiltinParameterIdOfName(c.name), c.id) << (c.name ? c.name : "(null)");
    CSequenceBaseTrack* t = Graphic();
    // SetName resolves the built-in parameter id into m_subType, so "Scale" gives 15.
    t->SetName("Scale");
    EXPECT_EQ(t->m_subType, 15);
}

TEST_F(SequenceModelTest, LinksResolveLazilyAndChainsEnd)
{
    CSequenceBaseTrack* group = SequenceTrack_New(SEQTRACK_GROUP);
    CSequenceBaseTrack* toGroup = Graphic();
    toGroup->AddTag(new TagLink(group->m_trackId));
    // The group track exists but has no store, so the result is null and not the linking track's
    // own store.
    EXPECT_EQ(toGroup->GetLinkedKeyframeStore(), nullptr) << "a group track has no store";

    CSequenceBaseTrack* toNothing = Graphic();
    // Id 999 names no track, so the lookup falls back to the track's own store.
    toNothing->AddTag(new TagLink(999));
    EXPECT_EQ(toNothing->GetLinkedKeyframeStore(), toNothing->GetKeyframeStore());

    CSequenceBaseTrack* early = Graphic();
    // This links to an id that no track has yet. The failed lookup is not kept, so a later call
    // can find the track once it exists.
    early->AddTag(new TagLink(early->m_trackId + 1));
    EXPECT_EQ(early->GetLinkedTrack(), nullptr);
    CSequenceBaseTrack* later = Graphic();
    EXPECT_EQ(early->GetLinkedTrack(), later) << "tried again on the next call";
    EXPECT_EQ(early->GetLinkedKeyframeStore(), later->GetKeyframeStore());

    // A loop ends at the last track before the repeat.
    CSequenceBaseTrack* x = Graphic();
    CSequenceBaseTrack* y = Graphic();
    x->AddTag(new TagLink(y->m_trackId));
    y->AddTag(new TagLink(x->m_trackId));
    // x links to y and y back to x; the walk stops before revisiting x, so x gets y's store.
    EXPECT_EQ(x->GetLinkedKeyframeStore(), y->GetKeyframeStore());
    CSequenceBaseTrack* self = Graphic();
    self->AddTag(new TagLink(self->m_trackId));
    EXPECT_EQ(self->GetLinkedKeyframeStore(), self->GetKeyframeStore());

    // One tag per kind: a second invisible tag replaces the first.
    later->AddTag(new TrackTag(TRACKTAG_INVISIBLE));
    later->AddTag(new TrackTag(TRACKTAG_INVISIBLE));
    EXPECT_EQ(later->m_tags->Count(), 1);
    // An invisible tag hides the track but leaves it enabled.
    EXPECT_FALSE(later->IsVisible());
    EXPECT_TRUE(later->IsEnabled());
}

TEST_F(SequenceModelTest, RegistryReusesFreedSlotsAndSearchesByExactName)
{
    CSequence* s[3];
    for (int i = 0; i < 3; ++i) {
        // Slots are taken in order, so the sequences get indices 0, 1 and 2.
        s[i] = g_SequenceManager.NewSequence();
        ASSERT_NE(s[i], nullptr);
        EXPECT_EQ(s[i]->m_index, i);
    }
    // Three sequences leave a capacity of 4, so SequenceExists(Capacity()) below asks about the
    // index one past the last slot.
    EXPECT_EQ(g_SequenceManager.Capacity(), 4);
    s[2]->SetName("Walk");
    EXPECT_EQ(g_SequenceManager.FindSequenceIndex("Walk"), 2);
    // The search is exact and case-sensitive, and a null name finds nothing.
    EXPECT_EQ(g_SequenceManager.FindSequenceIndex("walk"), -1);
    EXPECT_EQ(g_SequenceManager.FindSequenceIndex(nullptr), -1);
    EXPECT_FALSE(g_SequenceManager.SequenceExists(-1));
    EXPECT_FALSE(g_SequenceManager.SequenceExists(g_SequenceManager.Capacity()));
    EXPECT_TRUE(g_SequenceManager.SequenceExists(1));

    // Removing the sequence empties slot 1 and drops the count from 3 to 2.
    g_SequenceManager.RemoveSequence(s[1]);
    EXPECT_EQ(g_SequenceManager.Count(), 2);
    EXPECT_FALSE(g_SequenceManager.SequenceExists(1));
    // A sequence that no slot holds changes nothing.
    g_SequenceManager.RemoveSequence(s[1]);
    EXPECT_EQ(g_SequenceManager.Count(), 2);
    // The new sequence takes the freed slot 1 instead of slot 3.
    EXPECT_EQ(g_SequenceManager.NewSequence()->m_index, 1);

    // Curves follow the same rules: indices from 0, search by exact name, and removed indices
    // taken again by the next new curve.
    CAnimCurve* c0 = CurveList_NewCurve();
    CAnimCurve* c1 = CurveList_NewCurve();
    c1->m_name = Sequence_CopyText("ease");
    EXPECT_EQ(c0->m_index, 0);
    EXPECT_EQ(CurveList_FindIndexByName("ease"), 1);
    EXPECT_EQ(CurveList_FindIndexByName("Ease"), -1);
    EXPECT_TRUE(CurveList_Remove(c0));
    EXPECT_EQ(CurveList_Count(), 1);
    EXPECT_EQ(CurveList_NewCurve()->m_index, 0);
    // Drops c0's root so that the collector can free it when the fixture tears down.
    GC_RemoveRoot(c0);
}

TEST_F(SequenceModelTest, InstanceObjectsOfNestedSequencesAreCollectedOnce)
{
    CSequence* outer = g_SequenceManager.NewSequence();
    CSequence* inner = g_SequenceManager.NewSequence();
    // A keyframe of one datum naming an object (instance tracks) or a
    // sequence (sequence tracks).
    auto key = [](CSequenceBaseTrack* track, float frame, int32_t index) {
        auto* map = new KeyChannelMap(1);
        const bool instance = track->m_type == SEQTRACK_INSTANCE;
        CTrackKeyBase* d = TrackKey_New(instance ? SEQKEY_INSTANCE : SEQKEY_SEQUENCE);
        d->m_channel = 0;
        // An instance datum takes the index as an object, any other datum as a sequence.
        if (instance)
            static_cast<CInstanceTrackKey*>(d)->m_objectIndex = index;
        else
            static_cast<CSequenceTrackKey*>(d)->m_sequence = index;
        map->Insert(0, d);
        ASSERT_TRUE(track->GetKeyframeStore()->InsertKeyframe(false, false, map, frame, 1));
    };
    CSequenceBaseTrack* instances = SequenceTrack_New(SEQTRACK_INSTANCE);
    key(instances, 0, 3);
    // -1 names no object, so this key adds nothing to the result.
    key(instances, 1, -1);
    key(instances, 2, 5);
    CSequenceBaseTrack* group = SequenceTrack_New(SEQTRACK_GROUP);
    CSequenceBaseTrack* nested = SequenceTrack_New(SEQTRACK_SEQUENCE);
    key(nested, 0, inner->m_index);
    key(nested, 1, outer->m_index);  // itself: walked once
    group->PushChildFront(nested);
    outer->PushTrackFront(instances);
    outer->PushTrackFront(group);
    CSequenceBaseTrack* innerInstances = SequenceTrack_New(SEQTRACK_INSTANCE);
    key(innerInstances, 0, 7);
    key(innerInstances, 1, 3);
    CSequenceBaseTrack* back = SequenceTrack_New(SEQTRACK_SEQUENCE);
    // inner links back to outer, which makes a second cycle that the walk must not follow again.
    key(back, 0, outer->m_index);
    inner->PushTrackFront(innerInstances);
    inner->PushTrackFront(back);

    int32_t count = 0;
    // Worked order: tracks are pushed to the front, so outer walks its group first. The nested
    // track enters inner, where back reaches outer again and is skipped as already walked. inner's
    // instance track gives 7 and 3. Outer's own instance track then gives 3, skipped as a
    // duplicate, then -1, skipped, then 5. The result is [7, 3, 5].
    int32_t* objects = CollectInstanceObjects(outer, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(objects[0], 7);
    EXPECT_EQ(objects[1], 3);
    EXPECT_EQ(objects[2], 5);
    // The caller owns the returned array and frees it with KILN_FREE.
    KILN_FREE(objects);
}

// ---- the collector --------------------------------------------------------------------------

class SequenceCollectTest : public SequenceModelTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        SequenceModelTest::SetUp();
        // With the parameter true, the collection in each test runs through UseThread.
        if (GetParam())
            UseThread();
    }
};

TEST_P(SequenceCollectTest, UnreferencedTracksGoAndRegistryEntriesStay)
{
    CSequence* sequence = g_SequenceManager.NewSequence();
    CSequenceBaseTrack* kept = Graphic();
    ASSERT_TRUE(kept->GetKeyframeStore()->InsertKeyframe(false, false, OneChannel(SEQKEY_GRAPHIC), 0, 1));
    CSequenceBaseTrack* child = Graphic();
    kept->PushChildFront(child);
    sequence->PushTrackFront(kept);
    CSequenceBaseTrack* dropped = Graphic();
    const int32_t droppedId = dropped->m_trackId;
    CAnimCurve* curve = CurveList_NewCurve();
    dropped->AddCurve(curve);
    IKeyframeStore* droppedStore = dropped->GetKeyframeStore();
    IKeyframe* key = kept->GetKeyframeStore()->KeyAt(0);
    CTrackKeyBase* datum = *key->m_channels->Find(0);

    // A collection of the oldest generation reaches every object, so anything unreachable from the
    // registered sequence is freed.
    Collect(GC_NUM_GENERATIONS - 1);
    EXPECT_FALSE(IsLive(dropped));
    EXPECT_FALSE(IsLive(droppedStore));
    EXPECT_EQ(TrackIdMap().Find(droppedId), nullptr);
    EXPECT_FALSE(CurveList_Contains(curve)) << "a collected track takes its curves out of the registry";
    // The sequence keeps its event stores, its track tree, the store, the key and the datum alive.
    for (VXObjectBase* o : std::initializer_list<VXObjectBase*>{sequence, sequence->m_messageEventKeyframes,
                                                                 sequence->m_momentKeyframes, kept, child,
                                                                 kept->GetKeyframeStore(), key, datum})
        EXPECT_TRUE(IsLive(o));
    Collect(GC_NUM_GENERATIONS - 1);
    EXPECT_FALSE(IsLive(curve)) << "unrooted, the curve goes with the next collection";
    // The child track's id entry stays, since the child is still reachable through kept.
    EXPECT_EQ(*TrackIdMap().Find(child->m_trackId), child);
}

// Each collector test runs in both modes, and ModeName names each run.
INSTANTIATE_TEST_SUITE_P(Modes, SequenceCollectTest, ::testing::Bool(), script_test::ModeName);

TEST_F(SequenceModelTest, WithTheCollectorOffOwnersDeleteWhatTheyDrop)
{
    // With the collector off, objects are freed only by explicit deletes.
    GC_SetEnabled(false);
    CSequence* sequence = g_SequenceManager.NewSequence();
    IKeyframeStore* messages = sequence->m_messageEventKeyframes;
    CSequenceBaseTrack* track = Graphic();
    CSequenceBaseTrack* child = Graphic();
    track->PushChildFront(child);
    sequence->PushTrackFront(track);
    IKeyframeStore* store = track->GetKeyframeStore();
    ASSERT_TRUE(store->InsertKeyframe(false, false, OneChannel(SEQKEY_GRAPHIC), 0, 1));
    IKeyframe* key = store->KeyAt(0);
    CAnimCurve* curve = CurveList_NewCurve();
    track->AddCurve(curve);
    const int32_t trackId = track->m_trackId, childId = child->m_trackId;

    // Removing the sequence deletes the sequence and its message store but leaves its tracks.
    g_SequenceManager.RemoveSequence(sequence);
    EXPECT_FALSE(IsLive(sequence));
    EXPECT_FALSE(IsLive(messages));
    EXPECT_TRUE(IsLive(track)) << "tracks are collected objects, not the sequence's to delete";

    // Deleting a track also deletes its child, store, key and curve, and takes both track ids and
    // the curve out of their registries.
    SequenceObject_Delete(track);
    for (VXObjectBase* o : std::initializer_list<VXObjectBase*>{track, child, store, key, curve})
        EXPECT_FALSE(IsLive(o));
    EXPECT_EQ(TrackIdMap().Find(trackId), nullptr);
    EXPECT_EQ(TrackIdMap().Find(childId), nullptr);
    EXPECT_EQ(CurveList_Count(), 0);
    GC_SetEnabled(true);
}

} // namespace
