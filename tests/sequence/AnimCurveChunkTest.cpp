// The ACRV chunk and the curves embedded in SEQN: games made by the game
// builder go through the real loader passes (in both chunk orders) into the
// curve registry, tracks and keys; damaged chunks are refused with the
// reader's message, in the passes and in a real run of runscript.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/Support_Bytes.h"
#include "script/Code_ObjectSlots.h"
#include "sequence/AnimCurve.h"
#include "sequence/SequenceChunkSupport.h"
#include "sequence/SequenceTestSupport.h"
#include "sequence/Sequence_Load.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Track.h"

namespace {

using namespace sequence_test;
using ::testing::HasSubstr;

// Every game here starts with this code chunk: one code block, `main`, which pushes 1, converts it
// and returns it, plus a script bound to it. `LoadGame` and `AnimCurveChunkBuild` put it in front
// of each curve body.
const char* const kAnimCurveChunkCode =
    "code main\n push.d 1\n conv.d.v\n ret.v\nend\n"
    "script main main\n";

// Two ACRV curves (one with an empty channel, one with none), a track with
// an embedded curve, a real key with its own curve naming ACRV curve 0, a
// colour key with a curve.
const char* const kCurves =
    "animcurve \"bounce\"\n"
    " channel \"y\" 1 8\n  point 0 0\n  point 1 10 0.125 -2 0.25 3\n"
    " channel - 2 4\n"
    "end\n"
    "animcurve \"flat\"\n"
    "end\n"
    "sequence s\n length 10\n"
    " track RealTrack \"r\"\n"
    "  curve\n   channel \"c\" 0 16\n    point 0 1\n    point 1 2\n  end\n"
    "  key 0 1 ch 0 1.5 1 0\n"
    "  keycurve\n   channel \"k\" 0 16\n    point 0 4\n    point 1 8\n  end\n"
    " end\n"
    " track ColourTrack \"col\"\n"
    "  key 0 1 ch 0 0xFF0000FF 1 -1\n"
    "  keycurve\n   channel \"kc\" 1 2\n  end\n"
    " end\n"
    "end\n";

// Scans every collector slot up to `m_capacity` and returns true if the object still sits in one.
// After `GC_CollectAll` this tells whether the collector kept the object alive.
bool AnimCurveChunkIsLive(const VXObjectBase* object)
{
    for (int32_t i = 0; i < g_ObjectSlots.m_capacity; ++i)
        if (g_ObjectSlots.m_slots[i] == object)
            return true;
    return false;
}

// `LoadGame` loads the fixed code plus a body through the fixture's `Load`. `Track` and `Key` then
// reach into the result: first a track of sequence 0 by name, then that track's first key.
class AnimCurveChunkTest : public SequenceTest {
protected:
    bool LoadGame(const std::string& body, std::string* log = nullptr) { return Load(std::string(kAnimCurveChunkCode) + body, log); }
    static CSequenceBaseTrack* Track(const char* name)
    {
        // Walks the sibling list starting at `m_tracksHead` of sequence 0, so a sequence must have
        // loaded. It returns null when no track has that name.
        for (CSequenceBaseTrack* t = g_SequenceManager.GetSequence(0)->m_tracksHead; t != nullptr;
             t = t->m_nextSibling)
            if (strcmp(t->m_name, name) == 0)
                return t;
        return nullptr;
    }
    static CCurveTrackKey* Key(const char* track)
    {
        // Nothing along this chain is checked. The track must exist and have a key at index 0 with
        // channel 0, and the found entry is dereferenced and cast to a curve key.
        return static_cast<CCurveTrackKey*>(*Track(track)->GetKeyframeStore()->KeyAt(0)->m_channels->Find(0));
    }
};

TEST_F(AnimCurveChunkTest, CurvesLoadIntoTheRegistryInEitherChunkOrder)
{
    // The empty string keeps the default chunk order. The directive puts SEQN before ACRV. Both
    // passes must give the same registry, tracks and keys.
    for (const char* order : {"", "animcurves-after-sequences\n"}) {
        // `*order == 0` is true only for the empty string, that is, the default order.
        SCOPED_TRACE(*order == 0 ? "ACRV first" : "SEQN first");
        ASSERT_TRUE(LoadGame(std::string(order) + kCurves));
        // ACRV curve i is registry slot i; the track's curve comes after.
        ASSERT_EQ(CurveList_Count(), 3);
        CAnimCurve* bounce = CurveList_Get(0);
        ASSERT_NE(bounce, nullptr);
        EXPECT_EQ(bounce->m_index, 0);
        EXPECT_STREQ(bounce->m_name, "bounce");
        EXPECT_TRUE(bounce->m_loadedFromDataFile);
        ASSERT_EQ(bounce->m_channels.size(), 2u);
        CAnimCurveChannel* y = bounce->m_channels[0];
        EXPECT_STREQ(y->m_name, "y");
        EXPECT_EQ(y->m_type, ANIMCURVE_CATMULLROM);
        EXPECT_EQ(y->m_iterations, 8);
        ASSERT_EQ(y->m_points.size(), 2u);
        const CCurvePoint* p = y->m_points[1];
        EXPECT_EQ(std::vector<float>({p->m_x, p->m_value, p->m_handleInX, p->m_handleInY, p->m_handleOutX,
                                      p->m_handleOutY}),
                  std::vector<float>({1, 10, 0.125f, -2, 0.25f, 3}));
        // A channel written as "-" in the text loads with a null name. Its declared point count of
        // 4 does not matter because it lists no points.
        EXPECT_EQ(bounce->m_channels[1]->m_name, nullptr);
        EXPECT_TRUE(bounce->m_channels[1]->m_points.empty());
        // The last point is (1, 10), so evaluating at x = 1 gives exactly 10.
        EXPECT_EQ(y->Evaluate(1), 10) << "the first use builds the table";
        CAnimCurve* flat = CurveList_Get(1);
        EXPECT_EQ(flat->m_index, 1);
        EXPECT_TRUE(flat->m_channels.empty());

        CSequenceBaseTrack* r = Track("r");
        ASSERT_EQ(r->m_curveCount, 1);
        // The track's embedded curve is registered at slot 2, after the two ACRV curves. It has no
        // name and is not marked as loaded from the data file.
        EXPECT_EQ(r->m_curves[0], CurveList_Get(2));
        EXPECT_EQ(r->m_curves[0]->m_index, 2);
        EXPECT_EQ(r->m_curves[0]->m_name, nullptr);
        EXPECT_FALSE(r->m_curves[0]->m_loadedFromDataFile);

        CCurveTrackKey* key = Key("r");
        ASSERT_NE(key->m_curve, nullptr);
        // The key's own curve is linear, with points (0, 4) and (1, 8). At x = 0.5 it gives 4 +
        // 0.5 × 4 = 6.
        EXPECT_EQ(key->m_curve->m_index, -1) << "a key's curve is not registered";
        EXPECT_FALSE(CurveList_Contains(key->m_curve));
        EXPECT_EQ(key->m_curve->m_channels[0]->Evaluate(0.5f), 6);
        // The real key's line ends in 0 and the colour key's in -1. `RegistryCurve` gives ACRV
        // curve 0 for the first and null for the second.
        EXPECT_EQ(key->RegistryCurve(), bounce);
        CCurveTrackKey* colour = Key("col");
        ASSERT_NE(colour->m_curve, nullptr);
        EXPECT_EQ(colour->m_curve->m_channels[0]->m_iterations, 2);
        EXPECT_EQ(colour->RegistryCurve(), nullptr);
        // Clears the load so that the second order starts from an empty registry and again counts
        // 3 curves.
        UnloadForNextLoad();
    }
}

// Removing "bounce" from the registry empties its slot but does not free it, because the key's
// store still holds it. A curve created later in slot 0 must not be taken for it, so
// `RegistryCurve` has to compare the curve itself, not only the index.
TEST_F(AnimCurveChunkTest, AKeysRegistryCurveLivesThroughItsStoreAndIsNotMistakenForAnother)
{
    ASSERT_TRUE(LoadGame(kCurves));
    CAnimCurve* bounce = CurveList_Get(0);
    CCurveTrackKey* key = Key("r");
    CurveList_RemoveCurve(bounce);
    GC_CollectAll();
    EXPECT_TRUE(AnimCurveChunkIsLive(bounce)) << "the key's store still references it";
    EXPECT_EQ(key->RegistryCurve(), nullptr) << "the slot is empty";
    CAnimCurve* other = CurveList_NewCurve();
    EXPECT_EQ(other->m_index, 0);
    EXPECT_EQ(key->RegistryCurve(), nullptr) << "slot 0 now holds another curve";
}

TEST_F(AnimCurveChunkTest, EmbeddedCurvesReadInBothForms)
{
    // Header word, channel count 1, one channel of one point, then a marker.
    const uint32_t words[] = {0, 0, 1, 0, 1, 4, 1, 0x3F800000u, 0x40000000u, 0, 0, 0, 0, 0xDEAD};
    std::vector<uint8_t> image(sizeof words);
    memcpy(image.data(), words, sizeof words);
    const char* error = nullptr;
    // The same image is read twice. Only the registered read enters the registry, and in an empty
    // registry it takes index 0.
    for (bool registered : {false, true}) {
        // From byte 4 the reader takes word 1 as the header, word 2 as the count (1), and words 3
        // to 6 as name 0, type 1, iterations 4 and point count 1. Words 7 to 12 are the point's
        // six floats, so reading stops at byte 52, which is size - 4.
        size_t cursor = 4;
        CAnimCurve* curve = ReadEmbeddedAnimCurve(image.data(), image.size(), &cursor, registered, &error);
        ASSERT_NE(curve, nullptr) << error;
        EXPECT_EQ(cursor, image.size() - 4) << "just past the last point";
        EXPECT_EQ(curve->m_index, registered ? 0 : -1);
        EXPECT_EQ(curve->m_name, nullptr);
        ASSERT_EQ(curve->m_channels.size(), 1u);
        EXPECT_EQ(curve->m_channels[0]->m_type, 1);
        EXPECT_EQ(curve->m_channels[0]->m_points[0]->m_value, 2);
    }
    // From byte 48, word 12 is read as the header and the marker word 0xDEAD (57005) as the
    // channel count. That is far more than the 4 bytes left, so the call returns null and sets
    // `error`.
    size_t cursor = image.size() - 8;
    EXPECT_EQ(ReadEmbeddedAnimCurve(image.data(), image.size(), &cursor, false, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("channel count 57005 does not fit"));
}

// ---- damaged chunks -------------------------------------------------------------------------

std::vector<uint8_t> AnimCurveChunkBuild(const std::string& body)
{
    // Builds the byte image of a game made of the fixed code chunk and the given body.
    return BuildGame(kAnimCurveChunkCode, body);
}

size_t AcrvPayload(const std::vector<uint8_t>& file)
{
    // Byte offset of the ACRV chunk's payload. Payload + 4 holds the curve count and payload + 8
    // the first curve's record offset, as the damage table patches them.
    return ChunkPayload(file, "ACRV");
}

// The first curve record: name, unused word, channel count (+8), then the
// first channel: name (+12), type, iterations, point count (+24).
size_t FirstCurve(const std::vector<uint8_t>& file)
{
    // Follows the first record offset, giving the file offset where the first curve record starts.
    return Bytes_LoadU32(file.data() + AcrvPayload(file) + 8);
}

// One damage case: a label for failures, a function that finds the word to overwrite, the new
// word, and the text the reader must report.
struct AnimCurveChunkDamage {
    const char* name;
    size_t (*where)(const std::vector<uint8_t>&);
    uint32_t word;
    const char* message;
};

// One curve with one channel of one point: the smallest file that has every field the damages
// patch.
const char* const kOneCurve = "animcurve \"a\"\n channel \"c\" 0 16\n  point 0 0\nend\n";

// Each case overwrites a single word. 0xFFFFFFFF is read as a signed -1, and 0x7FFFFFFF is
// reported as 2147483647. Entries 1 and 3 are reused by the process test below.
const AnimCurveChunkDamage kDamages[] = {
    {"curve count past the chunk", [](const std::vector<uint8_t>& f) { return AcrvPayload(f) + 4; }, 1000,
     "ACRV: curve 0: 1000 curve offsets do not fit the chunk"},
    {"curve offset outside the file", [](const std::vector<uint8_t>& f) { return AcrvPayload(f) + 8; }, 0x7FFFFFFF,
     "ACRV: curve 0: record offset 2147483647 is outside the file"},
    {"curve name outside the file", [](const std::vector<uint8_t>& f) { return FirstCurve(f); }, 999999,
     "ACRV: curve 0: curve name offset 999999 is outside the file"},
    {"channel count past the file", [](const std::vector<uint8_t>& f) { return FirstCurve(f) + 8; }, 0x10000000,
     "ACRV: curve 0: channel count 268435456 does not fit"},
    {"negative point count", [](const std::vector<uint8_t>& f) { return FirstCurve(f) + 24; }, 0xFFFFFFFF,
     "ACRV: curve 0: point count -1 does not fit"},
    {"point count past the file", [](const std::vector<uint8_t>& f) { return FirstCurve(f) + 24; }, 5000,
     "ACRV: curve 0: point count 5000 does not fit"},
};

// A fresh file for each case, so exactly one word differs from a good build.
std::vector<uint8_t> Damaged(const AnimCurveChunkDamage& d)
{
    std::vector<uint8_t> f = AnimCurveChunkBuild(kOneCurve);
    PatchWord(f, d.where(f), d.word);
    return f;
}

TEST_F(AnimCurveChunkTest, DamagedChunksAreRefusedWithTheReadersMessage)
{
    for (const AnimCurveChunkDamage& d : kDamages) {
        // Reset before each load so that an exit status of 1 can only come from this case.
        ExitStatus() = -1;
        std::string log;
        std::vector<uint8_t> f = Damaged(d);
        const bool ok = LoadPasses(f, "kiln_test_callback", Callback, &log);
        // A refusal may show up either as a failed pass or as an exit status of 1.
        EXPECT_TRUE(!ok || ExitStatus() == 1) << d.name;
        EXPECT_THAT(log, HasSubstr(d.message)) << d.name;
        UnloadForNextLoad();
        // Reset so that the next load in the loop starts without a pending room change.
        NewRoomCode = -1;
    }
    // A chunk of no curves makes none.
    std::vector<uint8_t> f = AnimCurveChunkBuild(kOneCurve);
    // A curve count of 0 must load cleanly and leave the registry empty.
    PatchWord(f, AcrvPayload(f) + 4, 0);
    std::string log;
    ASSERT_TRUE(LoadPasses(f, "kiln_test_callback", Callback, &log)) << log;
    EXPECT_EQ(CurveList_Count(), 0);
}

// ---- a real run -------------------------------------------------------------------------------

int AnimCurveChunkRunGame(const std::vector<uint8_t>& file, const std::string& tag, std::string* output)
{
    // Runs the game in a separate runscript process under a name prefixed "acrv_". It returns the
    // exit status and fills `output` with what the process printed.
    return RunScriptGame(file, "acrv_" + tag, output);
}

TEST(AnimCurveChunkProcessTest, RunscriptLoadsCurvesInBothOrdersAndRefusesDamagedOnes)
{
    std::string output;
    EXPECT_EQ(AnimCurveChunkRunGame(AnimCurveChunkBuild(kCurves), "acrv_first", &output), 0) << output;
    EXPECT_THAT(output, HasSubstr("Process Chunk: ACRV"));
    EXPECT_EQ(AnimCurveChunkRunGame(AnimCurveChunkBuild(std::string("animcurves-after-sequences\n") + kCurves), "seqn_first", &output), 0)
        << output;
    // Only the bad record offset and the oversized channel count are run as real processes; each
    // must exit with 1 and print its message.
    for (size_t i : {size_t(1), size_t(3)}) {
        EXPECT_EQ(AnimCurveChunkRunGame(Damaged(kDamages[i]), std::to_string(i), &output), 1) << kDamages[i].name << "\n" << output;
        EXPECT_THAT(output, HasSubstr(kDamages[i].message)) << kDamages[i].name;
    }
}

} // namespace
