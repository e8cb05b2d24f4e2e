// The script rows of sequences, tracks, keyframes, stores, sequence
// instances and evaluation nodes, reached through the Property members of
// each class's prototype as the interpreter reaches them: the clamps and
// refusals of the scalar rows, the track and keyframe lists with their
// ordering and self-containment rules, links, tags, and the node's matrix
// and colour rows with their two element orders.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "sequence/SequenceModelSupport.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Property.h"
#include "support/CaptureStdout.h"

namespace {

using namespace sequence_test;
using ::testing::HasSubstr;
using script_test::Number;

// Test helpers that reach each member the way the interpreter does, through the property entry on
// the object's prototype, so reads and writes run the same clamps, refusals and console lines that
// scripts meet.
class SequenceScriptViewTest : public SequenceModelTest {
protected:
    // Looks the member up on the prototype; an unknown name fails the expectation and returns
    // undefined. ARRAY_INDEX_WHOLE reads the whole value, and any other index reads one element.
    static RValue Read(VXObjectBase* object, const char* member, int32_t index = ARRAY_INDEX_WHOLE)
    {
        RValue out;
        SetUndefined(&out);
        RValue* property = object->m_prototype->FindMember(member);
        EXPECT_NE(property, nullptr) << member;
        if (property != nullptr)
            ReadThroughProperty(&out, property, object, index);
        return out;
    }
    // Converts the read value to a real and releases it, so callers get a plain number and keep no
    // reference to the value.
    static double Num(VXObjectBase* object, const char* member, int32_t index = ARRAY_INDEX_WHOLE)
    {
        RValue v = Read(object, member, index);
        const double d = ValueToReal(v);
        ReleaseValue(&v);
        return d;
    }
    static void Write(VXObjectBase* object, const char* member, const RValue& value,
                      int32_t index = ARRAY_INDEX_WHOLE)
    {
        // The member is looked up without a null check, so each name passed here must be one the
        // prototype holds.
        WriteThroughProperty(object->m_prototype->FindMember(member), &value, object, index);
    }
    static RValue Ref(VXObjectBase* object)
    {
        // Wraps the object as a script value, which is the form the track, keyframe, channel and
        // sequence members accept.
        RValue v;
        SequenceProperty_ResultObject(&v, object);
        return v;
    }
    static void WriteText(VXObjectBase* object, const char* member, const char* text)
    {
        // The string value is released after the write, so the member must keep its own copy of
        // the text.
        RValue v;
        MakeStringValue(&v, text);
        Write(object, member, v);
        ReleaseValue(&v);
    }
    // The objects of an array value, in order.
    static std::vector<VXObjectBase*> Objects(const RValue& array)
    {
        std::vector<VXObjectBase*> out;
        // A value with no array gives an empty list; each item's pObj is taken without checking
        // that the item holds an object.
        for (int64_t i = 0; array.pArray != nullptr && i < array.pArray->m_length; ++i)
            out.push_back(array.pArray->m_items[i].pObj);
        return out;
    }
    static std::vector<double> Numbers(const RValue& array)
    {
        std::vector<double> out;
        for (int64_t i = 0; array.pArray != nullptr && i < array.pArray->m_length; ++i)
            out.push_back(ValueToReal(array.pArray->m_items[i]));
        return out;
    }
    // Makes a bare keyframe of the given kind at the given frame; the tests then place it into
    // stores through the keyframes member.
    static IKeyframe* NewKey(SequenceKeyKind kind, float frame)
    {
        auto* key = new Keyframe<CTrackKeyBase>(kind);
        key->m_frame = frame;
        return key;
    }
    static std::string Console(const std::function<void()>& body)
    {
        // Out-of-range writes on some rows print to the console instead of raising an error, so
        // those rows are checked through the captured text.
        CaptureStdout capture;
        body();
        return capture.Finish();
    }
};

TEST_F(SequenceScriptViewTest, SequenceAndInstanceScalarsClampAndRefuse)
{
    CSequence* s = g_SequenceManager.NewSequence();
    s->m_length = 60;
    CSequenceInstance* inst = g_SequenceManager.NewInstance();
    // The instance points at s, so the head rows below clamp against s's length of 60.
    inst->sequenceIndex = s->m_index;

    // loopmode outside 0..2: the console line, the mode kept.
    Write(s, "loopmode", Number(1));
    // Loopmode was set to 1 just above, so the kept value is known. Each bad value prints a line
    // with std::to_string's six decimals, for example 3.000000, and leaves the mode at 1.
    for (double bad : {3.0, -1.0}) {
        EXPECT_THAT(Console([&] { Write(s, "loopmode", Number(bad)); }),
                    HasSubstr("Trying to set loopmode property of sequence to out-of-bounds value " +
                              std::to_string(bad) + "\n"));
        EXPECT_EQ(s->m_loopmode, 1);
    }
    struct Row {
        const char* name;
        VXObjectBase* object;
        const char* member;
        double value;
        double reads;
    } rows[] = {
        {"length below 0", s, "length", -5, 0},
        {"sequence volume below 0", s, "volume", -1, 0},
        {"instance volume 0", inst, "volume", 0, 0},
        {"head beyond the length", inst, "headPosition", 1e9, 60},
        {"head below 0", inst, "headPosition", -3, 0},
        {"direction below 0", inst, "headDirection", -0.5, -1},
        {"direction 0 keeps it", inst, "headDirection", 0, -1},
        {"speed scale unchecked", inst, "speedScale", -2, -2},
    };
    // The length row writes -5 and reads back 0, so the length is reset to 60 around it. Otherwise
    // the head row that writes 1e9 would clamp to 0 instead of 60.
    s->m_length = 60;
    for (const Row& r : rows) {
        if (std::string(r.member) == "length")
            s->m_length = 60;
        Write(r.object, r.member, Number(r.value));
        EXPECT_EQ(Num(r.object, r.member), r.reads) << r.name;
        if (std::string(r.member) == "length")
            s->m_length = 60;
    }
    // The last head row wrote -3, which clamped to 0, so the previous head is 0. Writing 1e9
    // clamps the head to 60, and the previous head follows it to 60.
    EXPECT_EQ(inst->previousHeadPosition, 0.0f) << "the previous head follows the head";
    Write(inst, "headPosition", Number(1e9));
    EXPECT_EQ(inst->previousHeadPosition, 60.0f);

    // The sequence member: a missing index is a console line; a live one
    // prints the assignment line; the index reads back as the sequence.
    EXPECT_EQ(Console([&] { Write(inst, "sequence", Number(12345)); }),
              "sequence property - specified sequence does not exist\n");
    // The failed write left the index on s.
    EXPECT_EQ(inst->sequenceIndex, s->m_index);
    EXPECT_EQ(Console([&] { Write(inst, "sequence", Ref(inst)); }),
              "sequence property - specified object is not a sequence\n");
    CSequence* other = g_SequenceManager.NewSequence();
    EXPECT_EQ(Console([&] { Write(inst, "sequence", Ref(other)); }),
              "setting sequence ID " + std::to_string(ValueToInt32(Ref(other))) + "!!!\n");
    EXPECT_EQ(Read(inst, "sequence").pObj, other);
    inst->sequenceIndex = 77;
    EXPECT_EQ(Num(inst, "sequence"), 77) << "an index naming nothing reads as the number";
    // The element ID reads -1 when no room shows the instance.
    EXPECT_EQ(Num(inst, "elementID"), -1) << "no room shows it";
    EXPECT_THAT(ErrorOf([&] { Write(inst, "paused", Number(1)); }), HasSubstr("Unable to set property"));
    // Indexing a member that is not an array raises an error rather than returning undefined.
    EXPECT_THAT(ErrorOf([&] { Read(s, "messageEventKeyframes", 0); }),
                HasSubstr("trying to index a property which is not an array"));
    RValue name = Read(s, "name");
    EXPECT_STREQ(ValueStringText(name), "");
    ReleaseValue(&name);
    WriteText(s, "name", "intro");
    EXPECT_STREQ(s->m_name, "intro");
}

TEST_F(SequenceScriptViewTest, TrackListsKeepTheirOrderParentsAndRefuseCycles)
{
    CSequence* s = g_SequenceManager.NewSequence();
    // a, b and c are of three different kinds, and holder is a group track that receives them
    // later.
    CSequenceBaseTrack* a = SequenceTrack_New(SEQTRACK_GROUP);
    CSequenceBaseTrack* b = SequenceTrack_New(SEQTRACK_REAL);
    CSequenceBaseTrack* c = SequenceTrack_New(SEQTRACK_GRAPHIC);
    CSequenceBaseTrack* holder = SequenceTrack_New(SEQTRACK_GROUP);
    const RValue abc = Array({Ref(a), Ref(b), Ref(c)});

    Write(s, "tracks", abc);
    // The sequence reads its list in the reverse of the order written, and index 2 counts in that
    // read order, so it returns a.
    EXPECT_EQ(Objects(Read(s, "tracks")), (std::vector<VXObjectBase*>{c, b, a})) << "a sequence reads them reversed";
    EXPECT_EQ(Read(s, "tracks", 2).pObj, a);
    // Writing the same array to holder moves the tracks out of the sequence. Each track's parent
    // becomes holder, and holder reads them in the order written.
    Write(holder, "tracks", abc);
    EXPECT_EQ(Objects(Read(holder, "tracks")), (std::vector<VXObjectBase*>{a, b, c}));
    for (CSequenceBaseTrack* t : {a, b, c})
        EXPECT_EQ(t->m_parent, holder);
    EXPECT_EQ(s->m_tracksHead, nullptr) << "moving them out of the sequence empties its list";
    EXPECT_EQ(s->m_tracksTail, nullptr);

    EXPECT_THAT(ErrorOf([&] { Write(holder, "tracks", Ref(a), 0); }),
                HasSubstr("Can't currently set an individual element of the tracks property"));
    // A plain number leaves the list as it was, with no error.
    Write(holder, "tracks", Number(5));
    EXPECT_EQ(Objects(Read(holder, "tracks")).size(), 3u) << "a number changes nothing";
    EXPECT_THAT(ErrorOf([&] { Write(holder, "tracks", Array({Ref(b), Number(1)})); }),
                HasSubstr("Entry 1 in array passed to tracks property is not a track"));
    // A track cannot hold itself, nor one of its ancestors.
    EXPECT_THAT(ErrorOf([&] { Write(a, "tracks", Array({Ref(holder)})); }),
                HasSubstr("Entry 0 in array passed to tracks property is not a track"));
    // holder is a's parent, so either entry would make a cycle; both refusals use the "not a
    // track" wording and leave a with no children.
    EXPECT_THAT(ErrorOf([&] { Write(a, "tracks", Array({Ref(a)})); }),
                HasSubstr("Entry 0 in array passed to tracks property is not a track"));
    EXPECT_EQ(a->m_childrenHead, nullptr);
    // A read at index 3 of a three-element list raises a range error.
    EXPECT_THAT(ErrorOf([&] { Read(holder, "tracks", 3); }),
                HasSubstr("trying to access index 3 from an array with 3 elements"));

    // Tags: one invisible tag however often hidden; showing removes it.
    Write(c, "visible", Number(0));
    // Hiding twice still leaves a single invisible tag, and showing removes that tag entirely.
    Write(c, "visible", Number(0));
    EXPECT_EQ(c->m_tags->Count(), 1);
    EXPECT_EQ(Num(c, "visible"), 0);
    Write(c, "visible", Number(1));
    EXPECT_EQ(Num(c, "visible"), 1);
    EXPECT_EQ(c->FindTag(TRACKTAG_INVISIBLE), nullptr);
    Write(c, "enabled", Number(0));
    EXPECT_FALSE(c->IsEnabled());

    // Kinds and names.
    EXPECT_EQ(ValueKind(Read(b, "traits")), uint32_t(VALUE_INT32));
    EXPECT_EQ(ValueKind(Read(b, "type")), uint32_t(VALUE_REAL));
    WriteText(b, "name", "Position");
    EXPECT_EQ(Num(b, "subType"), 14);
    EXPECT_EQ(Num(b, "interpolation"), 0);
    // An interpolation out of range prints a console line, while a write to type raises an error
    // because type is read-only.
    EXPECT_THAT(Console([&] { Write(b, "interpolation", Number(2)); }),
                HasSubstr("Trying to set interpolation property of track to out-of-bounds value 2.000000\n"));
    EXPECT_THAT(ErrorOf([&] { Write(b, "type", Number(1)); }), HasSubstr("Unable to set property"));
    // A group track has no keyframe store: the member reads -1, and a write raises the
    // corrupted-data error.
    EXPECT_EQ(Num(a, "keyframes"), -1) << "a group track has no store";
    EXPECT_THAT(ErrorOf([&] { Write(a, "keyframes", Array({})); }), HasSubstr("Track data is corrupted"));

    // Clip masks take a mask and a subject of their types only.
    CSequenceBaseTrack* clip = SequenceTrack_New(SEQTRACK_CLIPMASK);
    CSequenceBaseTrack* mask = SequenceTrack_New(SEQTRACK_CLIPMASK_MASK);
    EXPECT_EQ(Num(clip, "mask"), -1);
    // Setting the mask also reparents the mask track under the clip. The subject member refuses a
    // mask-kind track.
    Write(clip, "mask", Ref(mask));
    EXPECT_EQ(Read(clip, "mask").pObj, mask);
    EXPECT_EQ(mask->m_parent, clip);
    EXPECT_THAT(ErrorOf([&] { Write(clip, "subject", Ref(mask)); }),
                HasSubstr("Attempting to set subject track to an invalid value"));
}

TEST_F(SequenceScriptViewTest, KeyframeArraysAreOrderedAndSharedThroughLinks)
{
    CSequenceBaseTrack* target = SequenceTrack_New(SEQTRACK_REAL);
    CSequenceBaseTrack* linked = SequenceTrack_New(SEQTRACK_REAL);
    // The link tag names target's track ID, so linked reports itself as linked and resolves
    // linkedTrack to target.
    linked->AddTag(new TagLink(target->m_trackId));
    IKeyframe* k5 = NewKey(SEQKEY_REAL, 5);
    IKeyframe* k1 = NewKey(SEQKEY_REAL, 1);
    IKeyframe* k9 = NewKey(SEQKEY_REAL, 9);

    EXPECT_EQ(Num(linked, "linked"), 1);
    EXPECT_EQ(Read(linked, "linkedTrack").pObj, target);
    // Written through linked as 5, 1, 9, the keys land in target's store sorted as 1, 5, 9.
    // Linked's own store stays empty, and both tracks read the same list.
    Write(linked, "keyframes", Array({Ref(k5), Ref(k1), Ref(k9)}));
    IKeyframeStore* store = target->GetKeyframeStore();
    ASSERT_EQ(store->m_keyCount, 3) << "a linked track writes its target's store";
    EXPECT_EQ(Objects(Read(target, "keyframes")), (std::vector<VXObjectBase*>{k1, k5, k9})) << "sorted by frame";
    EXPECT_EQ(Objects(Read(linked, "keyframes")), Objects(Read(target, "keyframes")));
    EXPECT_EQ(linked->GetKeyframeStore()->m_keyCount, 0);

    // Each bad array is refused whole, with the same message, and the store keeps its three keys.
    struct Bad {
        const char* name;
        RValue value;
        const char* error;
    } bad[] = {
        {"a number second", Array({Ref(k1), Number(2)}),
         "Invalid value found in keyframe array passed to keyframes property"},
        {"two keys on one frame", Array({Ref(k1), Ref(NewKey(SEQKEY_REAL, 1))}),
         "Invalid value found in keyframe array passed to keyframes property"},
        {"a key of another kind", Array({Ref(NewKey(SEQKEY_GRAPHIC, 3))}),
         "Invalid value found in keyframe array passed to keyframes property"},
    };
    for (Bad& r : bad) {
        EXPECT_THAT(ErrorOf([&] { Write(target, "keyframes", r.value); }), HasSubstr(r.error)) << r.name;
        EXPECT_EQ(store->m_keyCount, 3) << r.name << ": nothing changed";
    }
    EXPECT_THAT(ErrorOf([&] { Write(target, "keyframes", Ref(k1), 0); }),
                HasSubstr("Can't currently set an individual element of the keyframes property"));

    // Moving a key's frame puts the store back in order before a search.
    Write(k9, "frame", Number(0));
    // With k9 moved to frame 0, the search for 0.5 returns index 0, and that slot holds k9, so the
    // store was re-sorted before the search.
    Write(k9, "stretch", Number(1));
    EXPECT_EQ(store->FindKeyIndex(0.5f, 100), 0);
    EXPECT_EQ(store->m_keys[0], k9);

    // The store's own member writes the same way.
    RValue* own = Object_FindMemberValue(store, "keyframes");
    // The store's own member goes through the same checks. Writing k5 and k1 leaves two keys,
    // sorted with k1 first.
    ASSERT_NE(own, nullptr);
    const RValue two = Array({Ref(k5), Ref(k1)});
    WriteThroughProperty(own, &two, store, ARRAY_INDEX_WHOLE);
    EXPECT_EQ(store->m_keyCount, 2);
    EXPECT_EQ(store->m_keys[0], k1);

    // Channels read sorted by channel number.
    IKeyframe* key = NewKey(SEQKEY_REAL, 0);
    std::vector<CTrackKeyBase*> data;
    // Channels written in the order 2, 0, 1 read back by channel number: data[1], data[2],
    // data[0]. Index 0 therefore returns data[1].
    for (int32_t channel : {2, 0, 1}) {
        data.push_back(TrackKey_New(SEQKEY_REAL));
        data.back()->m_channel = channel;
    }
    Write(key, "channels", Array({Ref(data[0]), Ref(data[1]), Ref(data[2])}));
    EXPECT_EQ(Objects(Read(key, "channels")), (std::vector<VXObjectBase*>{data[1], data[2], data[0]}));
    EXPECT_EQ(Read(key, "channels", 0).pObj, data[1]);
    // Both the keyframe itself and a text-kind channel are refused at entry 1, and the three
    // channels written before stay.
    for (VXObjectBase* wrong : {static_cast<VXObjectBase*>(key), static_cast<VXObjectBase*>(TrackKey_New(SEQKEY_TEXT))})
        EXPECT_THAT(ErrorOf([&] { Write(key, "channels", Array({Ref(data[0]), Ref(wrong)})); }),
                    HasSubstr("Entry 1 in array passed to channels property is not an keyframe channel"));
    EXPECT_EQ(Objects(Read(key, "channels")).size(), 3u);
}

TEST_F(SequenceScriptViewTest, NodeMatrixAndColourRows)
{
    auto* node = new TrackEvalNode();
    // posx lands in matrix element 12, with 1 on the diagonal.
    Write(node, "posx", Number(10));
    std::vector<double> m = Numbers(Read(node, "matrix"));
    ASSERT_EQ(m.size(), 16u);
    EXPECT_EQ(m[12], 10);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[15], 1);
    // The x origin is subtracted from the position, 10 - 4 = 6, and bit 0 of the override flags is
    // set.
    Write(node, "xorigin", Number(4));
    EXPECT_EQ(Num(node, "matrix", 12), 6);
    EXPECT_EQ(node->overrideFlags & 1u, 1u);

    std::vector<RValue> fifteen(15, Number(2));
    RValue a15 = Array({});
    for (const RValue& v : fifteen)
        Array_Push(a15.pArray, &v);
    // Fifteen elements are refused. After a sixteenth is pushed, the matrix is taken: element 12
    // reads 2 while posx still reads 10, and bit 14 of presentParameters is set.
    EXPECT_THAT(ErrorOf([&] { Write(node, "matrix", a15); }), HasSubstr("Invalid array passed to matrix property"));
    Array_Push(a15.pArray, &fifteen[0]);
    Write(node, "matrix", a15);
    EXPECT_EQ(Num(node, "matrix", 12), 2);
    EXPECT_EQ(Num(node, "posx"), 10) << "the fields stay";
    EXPECT_NE(node->presentParameters & (1u << 14), 0u);

    // The default is 1, 1, 1, 1. The colour and colour-spelled names reach the same row.
    EXPECT_EQ(Numbers(Read(node, "colormultiply")), (std::vector<double>{1, 1, 1, 1}));
    Write(node, "colormultiply", Number(double(int32_t(0x80FF0000u))));
    const std::vector<double> c = Numbers(Read(node, "colourmultiply"));
    // From 0x80FF0000, the whole read gives 128/255, 0, 0, 1. The indexed reads use another order,
    // in which element 2 reads 1 and element 0 reads 0.
    EXPECT_NEAR(c[0], 128.0 / 255.0, 1e-6);
    EXPECT_EQ(c[1], 0);
    EXPECT_EQ(c[2], 0);
    EXPECT_EQ(c[3], 1);
    EXPECT_EQ(Num(node, "colormultiply", 2), 1) << "element 2 is blue";
    EXPECT_EQ(Num(node, "colormultiply", 0), 0) << "element 0 is red";
    Write(node, "coloradd", Array({Number(0.5), Number(1), Number(0), Number(0)}));
    // The written array 0.5, 1, 0, 0 is stored with its first element in slot 3 and its second in
    // slot 0, so the array order differs from the field order.
    EXPECT_EQ(node->colourAdd[0], 1.0f);
    EXPECT_EQ(node->colourAdd[3], 0.5f);
    EXPECT_THAT(ErrorOf([&] { Read(node, "colormultiply", 4); }),
                HasSubstr("trying to access index 4 from an array with 4 elements"));
    // The indexed read and the indexed write raise range errors with different capitalisation.
    EXPECT_THAT(ErrorOf([&] { Write(node, "colormultiply", Number(1), 4); }),
                HasSubstr("Trying to access index 4 from an array with 4 elements"));
    EXPECT_THAT(ErrorOf([&] { Write(node, "coloradd", Array({Number(1)})); }),
                HasSubstr("Invalid array passed to colorAdd property"));

    // The kind rows follow the node's track.
    node->track = SequenceTrack_New(SEQTRACK_GRAPHIC);
    // On a graphic track, the instance ID reads -4 and the sprite index reads 3. The character
    // spacing write is ignored, leaving the field at 0, and the row reads -1. With no parent set,
    // parent reads -1, and posx cannot be indexed.
    node->spriteIndex = 3;
    EXPECT_EQ(Num(node, "instanceID"), -4);
    EXPECT_EQ(Num(node, "spriteIndex"), 3);
    Write(node, "characterSpacing", Number(9));
    EXPECT_EQ(node->characterSpacing, 0.0f);
    EXPECT_EQ(Num(node, "characterSpacing"), -1);
    EXPECT_EQ(Num(node, "parent"), -1);
    EXPECT_THAT(ErrorOf([&] { Read(node, "posx", 1); }),
                HasSubstr("trying to index a property which is not an array"));
}

} // namespace
