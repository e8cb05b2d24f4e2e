// The SEQN chunk: sequences made by the game builder go through the real
// loader passes into the registry, field by field; damaged chunks are
// refused with the reader's message, in the passes and in a real run of
// runscript.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/Support_Bytes.h"
#include "sequence/SequenceChunkSupport.h"
#include "sequence/SequenceTestSupport.h"
#include "sequence/Sequence_Load.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Track.h"
#include "vm/Code_Function.h"

namespace {

using namespace sequence_test;
using ::testing::HasSubstr;

// Code shared by every chunk game: a function main returning 1 and the script main, which the real
// run starts.
const char* const kSequenceChunkCode =
    "code main\n push.d 1\n conv.d.v\n ret.v\nend\n"
    "script main main\n";

// Every track kind, tags, links, sub-tracks and both event stores.
const char* const kEveryKind =
    "sequence seq_all\n"
    " playback 2\n speed 60\n speed_type 1\n length 10\n origin 4 -2\n volume 0.5\n"
    " message 9.9999 10 ch 0 \"hi\" \"there\"\n"
    " message 3 2 ch 0 \"a\" ch 0 \"b\" ch 1 -\n"
    " moment 5 0 ch 0 main\n"
    " moment 6 0 ch 0 count 2 main\n"
    " moment 7 0 ch 0\n"
    " event 3 main\n event -1 \"other\"\n event 0 -\n event 4 \"\"\n event 5 \"nosuch\"\n"
    " track GraphicTrack \"A\"\n  param 8\n  traits 3\n  creation 1\n"
    "  key 0 10 ch 0 5\n  key 20 5 stretch 1 disabled 1 ch 0 6 ch 1 7\n end\n"
    " track GraphicTrack \"linked\"\n  tag link 0\n  tag invisible\n  tag disable\n  tag 7\n  key 3 1 ch 0 9\n end\n"
    " track BoolTrack \"B\"\n  key 0 1 ch 0 256\n  key 1 1 ch 0 1\n end\n"
    " track TextTrack \"C\"\n  key 0 1 ch 0 \"t\" 2 0x102 3\n  key 1 1 ch 0 - 1 0 -1\n end\n"
    " track GroupTrack \"group\"\n  resource \"KLSomething\"\n"
    "  track RealTrack \"rotation\"\n   interpolation 1\n   key 0 1 ch 0 1.5 0 -1\n  end\n"
    "  track ColourTrack \"colour\"\n   key 0 1 ch 0 0xFF00FF00 0 -1\n  end\n"
    "  track AudioTrack \"audio\"\n   key 0 1 ch 0 1 2 3\n  end\n"
    " end\n"
    " track ClipMaskTrack \"clip\"\n"
    "  track ClipMask_Mask \"mask\"\n   track SpriteFramesTrack \"frames\"\n    key 0 1 ch 0 4\n   end\n  end\n"
    "  track ClipMask_Subject \"subject\"\n   track InstanceTrack \"inst\"\n    key 0 1 ch 0 2\n   end\n  end\n"
    " end\n"
    " track StringTrack \"S\"\n  key 0 1 ch 0 \"str\"\n end\n"
    " track SequenceTrack \"nested\"\n  key 0 1 ch 0 1\n end\n"
    "end\n"
    "sequence-empty\n";

class SequenceChunkTest : public SequenceTest {
protected:
    // Loads the shared code followed by the sequence definitions through the fixture's Load; the
    // log of the passes goes to *log when it is given.
    bool LoadSequences(const std::string& sequences, std::string* log = nullptr)
    {
        return Load(std::string(kSequenceChunkCode) + sequences, log);
    }

    // Searches only head and its following siblings, so a sub-track must be looked for from its
    // parent's m_childrenHead.
    static CSequenceBaseTrack* Track(CSequenceBaseTrack* head, const char* name)
    {
        for (CSequenceBaseTrack* t = head; t != nullptr; t = t->m_nextSibling)
            if (t->m_name != nullptr && strcmp(t->m_name, name) == 0)
                return t;
        return nullptr;
    }
    // The datum on the given channel of key index key in the track's store; the caller names its
    // class.
    template <typename T>
    static T* Datum(CSequenceBaseTrack* track, int32_t key, int32_t channel = 0)
    {
        IKeyframeStore* store = track->GetKeyframeStore();
        return static_cast<T*>(*store->KeyAt(key)->m_channels->Find(channel));
    }
};

TEST_F(SequenceChunkTest, RecordsLoadFieldByField)
{
    // Two sequences: seq_all at index 0 and the empty one at 1.
    ASSERT_TRUE(LoadSequences(kEveryKind));
    ASSERT_EQ(g_SequenceManager.Count(), 2);
    CSequence* s = g_SequenceManager.GetSequence(0);
    EXPECT_STREQ(s->m_name, "seq_all");
    EXPECT_TRUE(s->m_loadedFromDataFile);
    EXPECT_EQ(s->m_loopmode, 2);
    EXPECT_EQ(s->m_playbackSpeed, 60);
    EXPECT_EQ(s->m_playbackSpeedType, 1);
    EXPECT_EQ(s->m_xorigin, 4);
    EXPECT_EQ(s->m_yorigin, -2);
    EXPECT_EQ(s->m_volume, 0.5f);

    // Top-level tracks in the reverse of their file order.
    std::vector<std::string> names;
    for (CSequenceBaseTrack* t = s->m_tracksHead; t != nullptr; t = t->m_nextSibling)
        names.push_back(t->m_name);
    EXPECT_EQ(names, (std::vector<std::string>{"nested", "S", "clip", "group", "C", "B", "linked", "A"}));
    EXPECT_EQ(s->m_tracksTail->m_nextSibling, nullptr);
    EXPECT_STREQ(s->m_tracksTail->m_name, "A");

    // Event keyframes: length 0, a frame just below the end moved onto it;
    // a later record of a channel replaces the earlier.
    IKeyframeStore* messages = s->m_messageEventKeyframes;
    // The record at 9.9999 is moved onto 10; the record at 3 names channel 0 twice, so "b"
    // replaces "a", and channel 1's "-" leaves its first event null.
    ASSERT_EQ(messages->GetKeyframeCount(), 2);
    EXPECT_EQ(messages->KeyAt(1)->m_frame, 10);
    EXPECT_EQ(messages->KeyAt(1)->m_length, 0);
    auto* hi = static_cast<CMessageEventKey*>(*messages->KeyAt(1)->m_channels->Find(0));
    ASSERT_EQ(hi->m_eventCount, 2);
    EXPECT_STREQ(hi->m_events[1], "there");
    EXPECT_STREQ(static_cast<CMessageEventKey*>(*messages->KeyAt(0)->m_channels->Find(0))->m_events[0], "b");
    EXPECT_EQ(static_cast<CMessageEventKey*>(*messages->KeyAt(0)->m_channels->Find(1))->m_events[0], nullptr);
    // Moments at 5 and 6 name main; the one at 7 names no function, so its name stays null.
    IKeyframeStore* moments = s->m_momentKeyframes;
    ASSERT_EQ(moments->GetKeyframeCount(), 3);
    for (int32_t k = 0; k < 3; ++k) {
        auto* m = static_cast<CMomentEventKey*>(*moments->KeyAt(k)->m_channels->Find(0));
        EXPECT_STREQ(m->m_functionName, k < 2 ? "main" : nullptr) << k;
    }

    // Event entries: empty names pass uncounted, slot -1 and unknown
    // functions are counted and bind nothing.
    EXPECT_EQ(s->m_namedEventCount, 3);
    int32_t main = -1;
    ASSERT_TRUE(FindFunctionIndex("main", &main));
    // Of the counted entries only slot 3 names a known function, so the map holds one pair, slot 3
    // to main.
    ASSERT_EQ(s->m_eventFunctions->Count(), 1);
    EXPECT_EQ(*s->m_eventFunctions->Find(3), main);

    CSequenceBaseTrack* a = Track(s->m_tracksHead, "A");
    EXPECT_EQ(a->m_subType, 8);
    EXPECT_EQ(a->m_traits, 3);
    EXPECT_TRUE(a->m_creationOnly);
    IKeyframe* second = a->GetKeyframeStore()->KeyAt(2);  // 0, 3 (from the linked track), 20
    EXPECT_TRUE(second->m_stretch);
    EXPECT_TRUE(second->m_disabled);
    // The second key's datum on channel 1 carries sprite index 7.
    EXPECT_EQ(static_cast<CGraphicTrackKey*>(*second->m_channels->Find(1))->m_spriteIndex, 7);

    // The linked track's keys went to the track it links to.
    CSequenceBaseTrack* linked = Track(s->m_tracksHead, "linked");
    EXPECT_EQ(linked->GetKeyframeStore()->GetKeyframeCount(), 0);
    EXPECT_EQ(a->GetKeyframeStore()->GetKeyframeCount(), 3);
    // Track A has id 0, the id that the linked track's link tag names.
    EXPECT_EQ(a->m_trackId, 0);
    EXPECT_FALSE(linked->IsVisible());
    EXPECT_FALSE(linked->IsEnabled());
    EXPECT_EQ(linked->m_tags->Count(), 3) << "unknown tag kinds are read and passed over";

    CSequenceBaseTrack* b = Track(s->m_tracksHead, "B");
    EXPECT_FALSE(Datum<CBoolTrackKey>(b, 0)->m_value) << "only the low byte of 256 counts";
    EXPECT_TRUE(Datum<CBoolTrackKey>(b, 1)->m_value);
    CSequenceBaseTrack* c = Track(s->m_tracksHead, "C");
    EXPECT_FALSE(Datum<CTextTrackKey>(c, 0)->m_wrap) << "wrap word 2";
    EXPECT_TRUE(Datum<CTextTrackKey>(c, 1)->m_wrap);
    EXPECT_EQ(Datum<CTextTrackKey>(c, 0)->m_alignment, 0x102);
    EXPECT_EQ(Datum<CTextTrackKey>(c, 0)->m_fontIndex, 3);
    EXPECT_STREQ(Datum<CTextTrackKey>(c, 0)->m_text, "t");
    EXPECT_EQ(Datum<CTextTrackKey>(c, 1)->m_text, nullptr);

    // Each model name gives its class; sub-tracks know their parent.
    const struct {
        // Each top-level track with its class constant and whether it has a keyframe store; group
        // and clip hold only sub-tracks.
        const char* name;
        int32_t type;
        bool store;
    } kinds[] = {{"A", SEQTRACK_GRAPHIC, true}, {"B", SEQTRACK_BOOL, true}, {"C", SEQTRACK_TEXT, true},
                 {"S", SEQTRACK_STRING, true},  {"nested", SEQTRACK_SEQUENCE, true},
                 {"group", SEQTRACK_GROUP, false}, {"clip", SEQTRACK_CLIPMASK, false}};
    for (const auto& k : kinds) {
        CSequenceBaseTrack* t = Track(s->m_tracksHead, k.name);
        ASSERT_NE(t, nullptr) << k.name;
        EXPECT_EQ(t->m_type, k.type) << k.name;
        EXPECT_EQ(t->GetKeyframeStore() != nullptr, k.store) << k.name;
    }
    CSequenceBaseTrack* group = Track(s->m_tracksHead, "group");
    CSequenceBaseTrack* rotation = Track(group->m_childrenHead, "rotation");
    ASSERT_NE(rotation, nullptr);
    EXPECT_EQ(rotation->m_parent, group);
    EXPECT_EQ(rotation->m_type, SEQTRACK_REAL);
    EXPECT_EQ(rotation->m_interpolation, 1);
    EXPECT_EQ(Datum<CRealTrackKey>(rotation, 0)->m_value, 1.5f);
    EXPECT_STREQ(rotation->m_class, "SequenceRealTrack");
    EXPECT_EQ(Datum<CColorTrackKey>(Track(group->m_childrenHead, "colour"), 0)->m_colour, 0xFF00FF00u);
    auto* audio = Datum<CAudioTrackKey>(Track(group->m_childrenHead, "audio"), 0);
    EXPECT_EQ(audio->m_playbackMode, 3);
    EXPECT_STREQ(group->m_childrenHead->m_name, "audio") << "sub-tracks in the reverse of their file order";
    CSequenceBaseTrack* clip = Track(s->m_tracksHead, "clip");
    EXPECT_EQ(Track(clip->m_childrenHead, "mask")->m_type, SEQTRACK_CLIPMASK_MASK);
    EXPECT_EQ(Datum<CInstanceTrackKey>(Track(clip->m_childrenHead, "subject")->m_childrenHead, 0)->m_objectIndex, 2);

    // The empty sequence keeps its defaults: playback speed 30 and no tracks.
    CSequence* empty = g_SequenceManager.GetSequence(1);
    EXPECT_EQ(empty->m_index, 1);
    EXPECT_TRUE(empty->m_loadedFromDataFile);
    EXPECT_EQ(empty->m_playbackSpeed, 30);
    EXPECT_EQ(empty->m_tracksHead, nullptr);
}

// ---- damaged chunks -------------------------------------------------------------------------

std::vector<uint8_t> SequenceChunkBuild(const std::string& body)
{
    // Builds a game from the shared code and the given body, under the layered header that
    // BuildGame adds.
    return BuildGame(kSequenceChunkCode, body);
}

size_t SeqnPayload(const std::vector<uint8_t>& file)
{
    // Position of the SEQN payload, or 0 when the file has none.
    return ChunkPayload(file, "SEQN");
}

// The first record's position.
size_t FirstRecord(const std::vector<uint8_t>& file)
{
    // The payload's word at +8 is the first record's file offset; the word at +4 is the sequence
    // count, which a damage case below patches.
    return Bytes_LoadU32(file.data() + SeqnPayload(file) + 8);
}

void Patch(std::vector<uint8_t>& file, size_t at, uint32_t word)
{
    PatchWord(file, at, word);
}

// One damage case: its name for failure messages, a builder of the damaged file, and a text the
// load log must contain.
struct SequenceChunkDamage {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    const char* message;
};

// A sequence "s" whose first track "t" comes right after the empty message
// list: the record's words are name, 7 playback words, the message count
// (at +32), the track count (+36), then the track (model name at +40).
const char* const kOneTrack = "sequence s\n track GraphicTrack t\n  key 0 1 ch 0 1\n end\nend\n";

std::vector<SequenceChunkDamage> Damages()
{
    // Some cases use the builder's raw forms (track-raw, @offset, chunk); the others patch one
    // word of the built file at an offset counted from the payload or from the first record.
    return {
        {"one-character model name", [] { return SequenceChunkBuild("sequence s\n track-raw \"X\" t\n end\nend\n"); },
         "SEQN: sequence 0 \"s\", track \"t\": the track model name \"X\" is too short"},
        {"unknown model name", [] { return SequenceChunkBuild("sequence s\n track-raw \"KLWobble\" t\n end\nend\n"); },
         "track \"t\": unknown track model name \"KLWobble\""},
        {"no model name", [] { return SequenceChunkBuild("sequence s\n track-raw - t\n end\nend\n"); },
         "the track has no model name"},
        {"name offset outside the file", [] { return SequenceChunkBuild("sequence s\n track GroupTrack @99999999\n end\nend\n"); },
         "track name offset 99999999 is outside the file"},
        {"unterminated name",
         [] {
             // The last bytes of the file are a raw chunk's "ABC" without a 0.
             std::vector<uint8_t> f = SequenceChunkBuild(std::string(kOneTrack) + "chunk ZZZZ 65 66 67 68\n");
             // Points the sequence's name word at the file's last four bytes, which hold no
             // terminating zero.
             Patch(f, FirstRecord(f), uint32_t(f.size() - 4));
             return f;
         },
         "sequence name at byte"},
        {"message count past the end",
         [] {
             std::vector<uint8_t> f = SequenceChunkBuild(kOneTrack);
             // +32 is the message count in the record layout described above kOneTrack.
             Patch(f, FirstRecord(f) + 32, 1000000);
             return f;
         },
         "message keyframe count 1000000 does not fit"},
        {"negative track count",
         [] {
             std::vector<uint8_t> f = SequenceChunkBuild(kOneTrack);
             // 0xFFFFFFFF read as a signed count is -1.
             Patch(f, FirstRecord(f) + 36, 0xFFFFFFFFu);
             return f;
         },
         "track count -1 does not fit"},
        {"record offset outside the file",
         [] {
             std::vector<uint8_t> f = SequenceChunkBuild(kOneTrack);
             // 0x7FFFFFFF is 2147483647, the offset the message names.
             Patch(f, SeqnPayload(f) + 8, 0x7FFFFFFFu);
             return f;
         },
         "record offset 2147483647 is outside the file"},
        {"sequence count past the chunk",
         [] {
             std::vector<uint8_t> f = SequenceChunkBuild(kOneTrack);
             Patch(f, SeqnPayload(f) + 4, 1000);
             return f;
         },
         "1000 sequence offsets do not fit the chunk"},
        {"embedded curve channel count past the file",
         [] {
             // The track's 8 words from +40, its resource's model name at
             // +72, the curve's header word and then its channel count.
             std::vector<uint8_t> f = SequenceChunkBuild("sequence s\n track GroupTrack g\n  resource KLAnimCurve\n end\nend\n");
             // +80 is the curve's channel count, the word after the curve's header word at +76.
             Patch(f, FirstRecord(f) + 80, 1000);
             return f;
         },
         "track \"g\": channel count 1000 does not fit"},
        {"key curve channel name outside the file",
         [] {
             return SequenceChunkBuild("sequence s\n track RealTrack r\n  key 0 1 ch 0 1 1 -1\n"
                          "  keycurve\n   channel @999999 0 16\n  end\n end\nend\n");
         },
         "track \"r\": channel name offset 999999 is outside the file"},
    };
}

TEST_F(SequenceChunkTest, DamagedChunksAreRefusedWithTheReadersMessage)
{
    // Each damaged file goes through the loader passes, with the callback collecting the log:
    // either loading fails or the exit status becomes 1, and the log must contain the case's
    // message. Setting the status to -1 beforehand keeps a 1 left over from an earlier case from
    // passing the check.
    for (const SequenceChunkDamage& d : Damages()) {
        std::vector<uint8_t> f = d.make();
        ExitStatus() = -1;
        std::string log;
        const bool ok = LoadPasses(f, "kiln_test_callback", Callback, &log);
        EXPECT_TRUE(!ok || ExitStatus() == 1) << d.name;
        EXPECT_THAT(log, HasSubstr(d.message)) << d.name;
        // Clears the loaded state and the room code so the next case starts from nothing.
        UnloadForNextLoad();
        NewRoomCode = -1;
    }
}

TEST_F(SequenceChunkTest, ReadSequenceChecksTheRecordAgainstTheFile)
{
    ASSERT_TRUE(LoadSequences(kOneTrack));
    CSequence* sequence = g_SequenceManager.NewSequence();
    const uint8_t image[8] = {};
    const char* error = nullptr;
    // An 8-byte image: a record starting at the image's end is outside the file.
    EXPECT_FALSE(ReadSequence(sequence, image + 8, image, sizeof image, &error));
    EXPECT_THAT(error, HasSubstr("the record is outside the file"));
    // A null record succeeds and reads nothing.
    EXPECT_TRUE(ReadSequence(sequence, nullptr, image, sizeof image, &error)) << "no record: nothing to do";
    // A record at the image start fails because it runs past the eight bytes.
    EXPECT_FALSE(ReadSequence(sequence, image, image, sizeof image, &error));
    EXPECT_THAT(error, HasSubstr("runs past the end of the file"));
}

// ---- a real run -------------------------------------------------------------------------------

int SequenceChunkRunGame(const std::vector<uint8_t>& file, const std::string& tag, std::string* output)
{
    // The "seqn_" prefix keeps these runs' files apart from other tests' runs.
    return RunScriptGame(file, "seqn_" + tag, output);
}

// A plain test: it only starts runscript processes and needs no loaded state.
TEST(SequenceChunkProcessTest, RunscriptLoadsSequencesAndRefusesDamagedOnes)
{
    std::string output;
    // The full game must exit with status 0 and print main's result.
    EXPECT_EQ(SequenceChunkRunGame(SequenceChunkBuild(kEveryKind), "good", &output), 0) << output;
    EXPECT_THAT(output, HasSubstr("result: 1"));
    int n = 0;
    for (const SequenceChunkDamage& d : Damages()) {
        if (n++ % 3 != 0)   // a sample: each run is a process
            continue;
        // Damage cases 1, 4, 7 and 10 each end runscript with exit status 1 and print the reader's
        // message; the tag is n after the increment.
        EXPECT_EQ(SequenceChunkRunGame(d.make(), std::to_string(n), &output), 1) << d.name << "\n" << output;
        EXPECT_THAT(output, HasSubstr(d.message)) << d.name;
    }
}

} // namespace
