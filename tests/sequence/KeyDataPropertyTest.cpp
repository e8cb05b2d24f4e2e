// The script rows of the keyframe channel data, reached through the
// Property members of each class's prototype the way the interpreter
// reaches them: defaults, the integer, text, colour, curve, sequence and
// event rows with their errors, and the stamp every setter takes.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "sequence/SequenceModelSupport.h"
#include "sequence/Sequence_Property.h"

namespace {

using namespace sequence_test;
using ::testing::HasSubstr;
using script_test::Number;

// Fixture that makes keyframe data of each kind through TrackKey_New and drives their script
// members through the Property entries of each datum's prototype, the same path the interpreter
// takes.
class KeyDataPropertyTest : public SequenceModelTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before collection is switched off, and TearDown deletes the
        // data before the base fixture is torn down, so the two steps nest the same way.
        SequenceModelTest::SetUp();
        GC_SetEnabled(false);   // owners delete what they drop
    }
    void TearDown() override
    {
        // Only data made through New are in made; curves a test makes for itself are deleted by
        // that test.
        for (CTrackKeyBase* d : made)
            SequenceObject_Delete(d);
        SequenceModelTest::TearDown();
    }
    template <typename T>
    T* New(SequenceKeyKind kind)
    {
        // The datum is recorded before the cast, so TearDown deletes it even if the test stops
        // early; the cast relies on the caller naming the class TrackKey_New builds for kind,
        // which the first test checks through m_class.
        made.push_back(TrackKey_New(kind));
        return static_cast<T*>(made.back());
    }

    // Looks the member up in the object's prototype and reads it with ReadThroughProperty, either
    // whole (ARRAY_INDEX_WHOLE) or one element. A missing member fails the test and returns
    // undefined. The caller releases the result when it holds a string or an array.
    static RValue Read(VXObjectBase* object, const char* member, int32_t index = ARRAY_INDEX_WHOLE)
    {
        RValue out;
        // Starting undefined means a failed lookup still returns a value the caller can release.
        SetUndefined(&out);
        RValue* property = object->m_prototype->FindMember(member);
        EXPECT_NE(property, nullptr) << member;
        if (property != nullptr)
            ReadThroughProperty(&out, property, object, index);
        return out;
    }
    // Reads a scalar member as a double and releases the read value at once, for rows where only
    // the number matters.
    static double ReadNumber(VXObjectBase* object, const char* member)
    {
        RValue v = Read(object, member);
        const double d = ValueToReal(v);
        ReleaseValue(&v);
        return d;
    }
    // Assigns through the member's Property entry, as a script assignment would; index picks one
    // element or the whole property. The caller keeps and releases value.
    static void Write(VXObjectBase* object, const char* member, const RValue& value, int32_t index = ARRAY_INDEX_WHOLE)
    {
        WriteThroughProperty(object->m_prototype->FindMember(member), &value, object, index);
    }
    // Wraps an object as a script value through SequenceProperty_ResultObject, so a setter can be
    // given an object instead of an index.
    static RValue Ref(VXObjectBase* object)
    {
        RValue v;
        SequenceProperty_ResultObject(&v, object);
        return v;
    }
    // The caller releases the string value once the write is done.
    static RValue Text(const char* text)
    {
        RValue v;
        MakeStringValue(&v, text);
        return v;
    }
    // Converts each element of an array value to a double; a value with no array gives an empty
    // vector, which compares unequal to any expected list.
    static std::vector<double> Numbers(const RValue& array)
    {
        std::vector<double> out;
        for (int64_t i = 0; array.pArray != nullptr && i < array.pArray->m_length; ++i)
            out.push_back(ValueToReal(array.pArray->m_items[i]));
        return out;
    }

    // Every datum New made, in creation order, deleted in TearDown.
    std::vector<CTrackKeyBase*> made;
};

TEST_F(KeyDataPropertyTest, NewDataReadTheirDefaultsAndIntegerRowsStoreWhatTheyAreGiven)
{
    // Each row gives a key kind, the class name its datum reports, one integer member and the
    // value a fresh datum reads for it.
    struct Row {
        SequenceKeyKind kind;
        const char* className;
        const char* member;
        double fresh;
    };
    const Row rows[] = {
        {SEQKEY_GRAPHIC, "SequenceGraphicKeyframeData", "spriteIndex", -1},
        {SEQKEY_INSTANCE, "SequenceInstanceKeyframeData", "objectIndex", -1},
        {SEQKEY_AUDIO, "SequenceAudioKeyframeData", "soundIndex", -1},
        {SEQKEY_AUDIO, "SequenceAudioKeyframeData", "emitterIndex", -1},
        {SEQKEY_AUDIO, "SequenceAudioKeyframeData", "playbackMode", 0},
        {SEQKEY_TEXT, "SequenceTextKeyframeData", "fontIndex", -1},
        {SEQKEY_SPRITEFRAMES, "SequenceSpriteFramesKeyframeData", "imageIndex", 0},
        {SEQKEY_MOMENT, "SequenceKeyframeData", "channel", -1},
        {SEQKEY_BOOL, "SequenceBoolKeyframeData", "channel", -1},
    };
    // For each row: the default read, then a write of 123456.7 that reads back as 123456, so the
    // setter truncates and accepts numbers far past any asset; the write must advance the stamp,
    // and an indexed read must fail because the member is not an array.
    for (const Row& r : rows) {
        auto* d = New<CTrackKeyBase>(r.kind);
        EXPECT_STREQ(d->m_class, r.className);
        EXPECT_EQ(ReadNumber(d, r.member), r.fresh) << r.className << "." << r.member;
        const int64_t before = d->m_modificationStamp;
        Write(d, r.member, Number(123456.7));   // no asset or range check
        EXPECT_EQ(ReadNumber(d, r.member), 123456) << r.member;
        EXPECT_GT(d->m_modificationStamp, before) << r.member << " stamps the datum";
        EXPECT_THAT(ErrorOf([&] { Read(d, r.member, 0); }),
                    HasSubstr("trying to index a property which is not an array"));
    }
    // The moment class: one row and the member a crossed moment calls.
    auto* moment = New<CMomentEventKey>(SEQKEY_MOMENT);
    // FindMember on the datum itself: event is a field that holds -1 until a function is bound,
    // while the prototype has channel but no value.
    const RValue* event = moment->FindMember("event");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(ValueToReal(*event), -1);
    EXPECT_FALSE(moment->m_prototype->HasMember("value"));
    EXPECT_TRUE(moment->m_prototype->HasMember("channel"));
}

TEST_F(KeyDataPropertyTest, TextRowsKeepTheAlignmentHalvesApart)
{
    auto* d = New<CTextTrackKey>(SEQKEY_TEXT);
    RValue h = Read(d, "alignmentH");
    EXPECT_EQ(ValueKind(h), VALUE_INT32);
    // alignmentH comes back as a 32-bit integer value, not as a real.
    EXPECT_EQ(h.v32, 0);
    EXPECT_EQ(ReadNumber(d, "alignmentV"), 0);
    // m_alignment keeps the horizontal half in the low byte and the vertical half in the next
    // byte: 3 << 8 | 1 is 0x0301, vertical 3 and horizontal 1.
    d->m_alignment = 3 << 8 | 1;
    // Setting vertical to 2 replaces only the second byte: 0x0301 becomes 0x0201, and the
    // horizontal 1 is untouched.
    Write(d, "alignmentV", Number(2));
    EXPECT_EQ(d->m_alignment, 0x0201);
    EXPECT_EQ(ReadNumber(d, "alignmentH"), 1);
    EXPECT_EQ(ReadNumber(d, "alignmentV"), 2);
    // Setting bits above the two bytes shows what each setter keeps: horizontal 0x1FE writes only
    // 0xFE into byte 0, so 0x7F0301 becomes 0x7F03FE.
    d->m_alignment = int32_t(0x7F0301);
    Write(d, "alignmentH", Number(0x1FE));   // the low 8 bits, the rest kept
    EXPECT_EQ(d->m_alignment, 0x7F03FE);
    Write(d, "alignmentV", Number(0x105));   // bits 16 to 31 become 0
    // Vertical 0x105 keeps its low byte 0x05, the horizontal 0xFE stays, and the 0x7F above is
    // cleared, giving 0x05FE.
    EXPECT_EQ(d->m_alignment, 0x05FE);

    // A fresh text datum reads back as an empty string rather than as undefined.
    RValue none = Read(d, "text");
    EXPECT_STREQ(ValueStringText(none), "");
    ReleaseValue(&none);
    RValue text = Text("hello");
    Write(d, "text", text);
    ReleaseValue(&text);
    Write(d, "text", Number(12));   // converted as an argument is
    // The number 12 ends up in m_text as the text "12".
    EXPECT_STREQ(d->m_text, "12");
    Write(d, "wrap", Number(1));
    EXPECT_EQ(ReadNumber(d, "wrap"), 1);

    // String keyframe data: the source value is released before the read, and the text still reads
    // back.
    auto* s = New<CStringTrackKey>(SEQKEY_STRING);
    RValue word = Text("word");
    Write(s, "value", word);
    ReleaseValue(&word);
    RValue back = Read(s, "value");
    EXPECT_STREQ(ValueStringText(back), "word");
    ReleaseValue(&back);
}

TEST_F(KeyDataPropertyTest, ColourRowsReadAlphaRedGreenBlue)
{
    auto* d = New<CColorTrackKey>(SEQKEY_COLOUR);
    RValue fresh = Read(d, "color");
    // A fresh colour datum reads as alpha, red, green and blue fractions, each 1.
    EXPECT_EQ(Numbers(fresh), (std::vector<double>{1, 1, 1, 1}));
    ReleaseValue(&fresh);
    // Fractions go in as alpha, red, green, blue; 1, 1, 0, 0 packs to 0xFF0000FF, so alpha is the
    // top byte and red the low byte. The spellings colour and color reach the same field.
    RValue ar = Array({Number(1), Number(1), Number(0), Number(0)});
    Write(d, "colour", ar);
    ReleaseValue(&ar);
    EXPECT_EQ(d->m_colour, 0xFF0000FFu) << "alpha and red bytes 255";
    // Each fraction is multiplied by 255 and truncated, and only the low byte of each product is
    // kept: alpha 0.5 gives 127, green 1.004 gives 256 whose low byte is 0, and blue 2 gives 510
    // whose low byte is 0xFE.
    RValue half = Array({Number(0.5), Number(0), Number(1.004), Number(2)});
    Write(d, "color", half);
    ReleaseValue(&half);
    EXPECT_EQ(d->m_colour, (127u << 24) | (0xFEu << 16)) << "products truncated, low bytes kept";
    // An indexed read of element 0 gives alpha back as a fraction, 127/255.
    RValue alpha = Read(d, "colour", 0);
    EXPECT_FLOAT_EQ(float(alpha.val), 127.0f / 255.0f);
    // Reads past the fourth element, indexed writes and arrays of other lengths are each refused
    // with their own message.
    EXPECT_THAT(ErrorOf([&] { Read(d, "color", 4); }),
                HasSubstr("trying to access index 4 from an array with 4 elements"));
    EXPECT_THAT(ErrorOf([&] { Write(d, "color", Number(1), 0); }),
                HasSubstr("trying to index a property which is not an array"));
    RValue three = Array({Number(1), Number(1), Number(1)});
    EXPECT_THAT(ErrorOf([&] { Write(d, "color", three); }), HasSubstr("Invalid array passed to color property"));
    ReleaseValue(&three);

    // A number after a curve: the word, and no curve.
    CAnimCurve* registered = CurveList_NewCurve();
    // A curve set by its registered index reads back as the curve object; a plain number written
    // to color afterwards is stored as the packed word itself and clears the curve.
    Write(d, "curve", Number(registered->m_index));
    EXPECT_EQ(Read(d, "curve").pObj, registered);
    Write(d, "color", Number(0x11223344));
    EXPECT_EQ(d->m_colour, 0x11223344u);
    EXPECT_EQ(ReadNumber(d, "curve"), -1);
}

TEST_F(KeyDataPropertyTest, CurveRowsHoldOneFormAtATime)
{
    // The curve member holds one form at a time: an embedded curve (m_hasEmbeddedCurve 1, pointer
    // in m_curve) or a registered one (flag 0, m_curve null, index in m_curveIndex). A fresh datum
    // reads -1.
    auto* d = New<CRealTrackKey>(SEQKEY_REAL);
    EXPECT_EQ(ReadNumber(d, "curve"), -1);
    // A curve that is not in the curve list is stored by pointer, as the embedded form.
    auto* loose = new CAnimCurve();
    Write(d, "curve", Ref(loose));
    EXPECT_EQ(d->m_hasEmbeddedCurve, 1);
    EXPECT_EQ(d->m_curve, loose);
    EXPECT_EQ(Read(d, "curve").pObj, loose);

    // Switching to a listed curve clears the embedded pointer and keeps only the index.
    CAnimCurve* registered = CurveList_NewCurve();
    Write(d, "curve", Ref(registered));
    EXPECT_EQ(d->m_hasEmbeddedCurve, 0);
    EXPECT_EQ(d->m_curve, nullptr);
    EXPECT_EQ(d->m_curveIndex, registered->m_index);
    EXPECT_EQ(Read(d, "curve").pObj, registered);

    // A number that names no listed curve raises the error and leaves the previous curve in place.
    EXPECT_THAT(ErrorOf([&] { Write(d, "curve", Number(7)); }),
                HasSubstr("Invalid curve passed to curve property of keyframe channel"));
    EXPECT_EQ(Read(d, "curve").pObj, registered) << "the old curve is kept";
    EXPECT_THAT(ErrorOf([&] { Write(d, "curve", Number(0), 0); }),
                HasSubstr("trying to index a property which is not an array"));

    // A slot reused by another curve is no curve of the key's (the key's
    // mark keeps its own curve alive meanwhile, so it is only unlisted here).
    CurveList_Remove(registered);
    // The next new curve takes the freed slot, so the key's stored index now names a different
    // curve, and the read gives -1.
    CAnimCurve* other = CurveList_NewCurve();
    ASSERT_EQ(other->m_index, d->m_curveIndex);
    EXPECT_EQ(ReadNumber(d, "curve"), -1);

    // Even with the curve set by the new curve's index, assigning value stores 2.5 and the curve
    // reads -1 again.
    Write(d, "curve", Number(other->m_index));
    Write(d, "value", Number(2.5));
    EXPECT_EQ(d->m_value, 2.5f);
    EXPECT_EQ(ReadNumber(d, "curve"), -1) << "a plain value drops the curve";
    // These two curves were made here, not through New, so the test deletes them itself.
    SequenceObject_Delete(loose);
    SequenceObject_Delete(registered);
}

TEST_F(KeyDataPropertyTest, SequenceRowNamesOnlyLiveSequences)
{
    // The member reads -1 until it is set; a number is taken as a sequence index and an object as
    // the sequence itself, and both are stored in m_sequence as an index.
    auto* d = New<CSequenceTrackKey>(SEQKEY_SEQUENCE);
    EXPECT_EQ(ReadNumber(d, "sequence"), -1);
    CSequence* a = g_SequenceManager.NewSequence();
    CSequence* b = g_SequenceManager.NewSequence();
    Write(d, "sequence", Number(b->m_index));
    EXPECT_EQ(Read(d, "sequence").pObj, b);
    Write(d, "sequence", Ref(a));
    EXPECT_EQ(d->m_sequence, a->m_index);
    // -1, 2 and 1000 name none of the sequences made here; each raises the error and leaves a in
    // place.
    for (double bad : {-1.0, 2.0, 1000.0})
        EXPECT_THAT(ErrorOf([&] { Write(d, "sequence", Number(bad)); }),
                    HasSubstr("Invalid sequence passed to sequence property of keyframe channel"))
            << bad;
    EXPECT_EQ(d->m_sequence, a->m_index);
}

TEST_F(KeyDataPropertyTest, EventsRowCopiesStringsAndRefusesOthers)
{
    auto* d = New<CMessageEventKey>(SEQKEY_MESSAGE);
    // A whole array of strings replaces the event names, and the source is released before the
    // reads.
    RValue names = Array({Text("open"), Text("close")});
    Write(d, "events", names);
    ReleaseValue(&names);
    ASSERT_EQ(d->m_eventCount, 2);
    RValue second = Read(d, "events", 1);
    EXPECT_STREQ(ValueStringText(second), "close");
    ReleaseValue(&second);
    // An out-of-range element read on events uses its own wording, unlike the colour row's.
    EXPECT_THAT(ErrorOf([&] { Read(d, "events", 2); }),
                HasSubstr("Trying to access entry 2 in an array with 2 elements"));

    // One non-string entry refuses the whole array, and the message names its position.
    RValue mixed = Array({Text("one"), Number(2)});
    EXPECT_THAT(ErrorOf([&] { Write(d, "events", mixed); }),
                HasSubstr("Entry 1 in array passed to events property is not a string"));
    ReleaseValue(&mixed);
    EXPECT_THAT(ErrorOf([&] { Write(d, "events", Number(1), 0); }),
                HasSubstr("Can't currently set an individual element of the events property"));
    Write(d, "events", Number(3));   // not an array: ignored
    // After the refused mixed array and the ignored number, the names from the first array are
    // still there.
    RValue all = Read(d, "events");
    ASSERT_EQ(all.pArray->m_length, 2);
    EXPECT_STREQ(ValueStringText(all.pArray->m_items[0]), "open");
    ReleaseValue(&all);

    // An empty array is accepted and leaves no events.
    RValue empty = Array({});
    Write(d, "events", empty);
    ReleaseValue(&empty);
    EXPECT_EQ(d->m_eventCount, 0);
}

} // namespace
