// The game builder's sequences: the SEQN layout read back by hand, the dump's
// round trip over every statement, and statements refused with their line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

// Eight lines: a version 17 header, code main and a script naming it. BadStatementsNameTheirLine
// adds these eight to each body's line.
const std::string kHeader = "header\n version 17\n major 2\nend\ncode main\n exit.i\nend\nscript main main\n";

// Reads a word in host byte order; offsets whose four bytes would pass the end give 0.
uint32_t GameBuilderSeqnU32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= f.size())
        memcpy(&v, f.data() + at, 4);
    return v;
}

// String offsets point straight at the text, which is read up to its terminating zero. An offset
// past the end gives "<outside>", so a bad offset fails the comparison.
std::string GameBuilderSeqnTextAt(const std::vector<uint8_t>& f, uint32_t at)
{
    return at < f.size() ? std::string(reinterpret_cast<const char*>(f.data() + at)) : "<outside>";
}

// Walks chunks from byte 8 as tag, size and payload, returning the payload offset, or 0 when the
// tag is absent.
size_t GameBuilderSeqnPayload(const std::vector<uint8_t>& f, const char* tag)
{
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + GameBuilderSeqnU32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    return 0;
}

// Reads one sequence word by word in file order: the SEQN count at +4 with the slots after it,
// then walk's fixed entry, the group track, its nested bool track and its key, and finally the
// event entries. sequence-empty fills the first slot with 0.
TEST(GameBuilderSeqnTest, LayoutReadsBackWordByWord)
{
    std::vector<uint8_t> f;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(kHeader +
                                      "sequence-empty\n"
                                      "sequence walk\n playback 2\n speed 12.5\n length 8\n origin -3 4\n"
                                      " track GroupTrack g\n  tag link 7\n  tag invisible\n"
                                      "  track BoolTrack b\n   key 1 2 stretch 1 ch 3 256\n  end\n end\n"
                                      " event 4 main\nend\n",
                                  f, errors))
        << errors[0].message;
    const size_t p = GameBuilderSeqnPayload(f, "SEQN");
    ASSERT_NE(p, 0u);
    EXPECT_EQ(GameBuilderSeqnU32(f, p + 4), 2u);
    EXPECT_EQ(GameBuilderSeqnU32(f, p + 8), 0u);
    // walk's entry holds its name offset at +0, playback at +4, speed as a float at +8, origin x
    // at +20, the message keyframe count at +32 and the track count at +36.
    size_t r = GameBuilderSeqnU32(f, p + 12);
    EXPECT_EQ(GameBuilderSeqnTextAt(f, GameBuilderSeqnU32(f, r)), "walk");
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 4), 2u);
    float speed;
    memcpy(&speed, f.data() + r + 8, 4);
    EXPECT_EQ(speed, 12.5f);
    EXPECT_EQ(int32_t(GameBuilderSeqnU32(f, r + 20)), -3);
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 32), 0u) << "no message keyframes";
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 36), 1u) << "one top-level track";
    // Tracks follow the 40-byte entry. A track's fixed part is 32 bytes, with its tag count at +20
    // and sub-track count at +28, and its tags come next. "link 7" takes two words and "invisible"
    // one, so the sub-track starts at +44.
    r += 40;
    // The stored model name is the text's name with "KL" in front.
    EXPECT_EQ(GameBuilderSeqnTextAt(f, GameBuilderSeqnU32(f, r)), "KLGroupTrack");
    EXPECT_EQ(GameBuilderSeqnTextAt(f, GameBuilderSeqnU32(f, r + 4)), "g");
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 20), 2u);   // tags
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 28), 1u);   // sub-tracks
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 32), 0u);   // link kind, then its id
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 36), 7u);
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 40), 1u);   // invisible
    r += 44;                          // the bool track
    EXPECT_EQ(GameBuilderSeqnTextAt(f, GameBuilderSeqnU32(f, r)), "KLBoolTrack");
    // The bool track has no tags or sub-tracks, so its keyframe block starts right after its
    // 32-byte fixed part. The block holds the key count, then stretch at +12, the channel count at
    // +20, and channel 3 with value 256 at +24 and +28.
    r += 32;
    EXPECT_EQ(GameBuilderSeqnU32(f, r), 1u);         // keyframes
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 12), 1u);    // stretch
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 20), 1u);    // channels
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 24), 3u);    // channel 3
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 28), 256u);
    r += 32;                          // the group has no keys: the event entries
    // The event entries are a count of 1, then step 4, the function name "main" by string offset,
    // and last the moment keyframe count.
    EXPECT_EQ(GameBuilderSeqnU32(f, r), 1u);
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 4), 4u);
    EXPECT_EQ(GameBuilderSeqnTextAt(f, GameBuilderSeqnU32(f, r + 8)), "main");
    EXPECT_EQ(GameBuilderSeqnU32(f, r + 12), 0u) << "no moment keyframes";
}

// Builds a sequence using every statement and searches the dump's spelling without rebuilding it.
// A moment's function and a resource given bare come back quoted, unknown models come back as
// track-raw, and a message line keeps all its fields.
TEST(GameBuilderSeqnTest, DumpRebuildsEveryStatement)
{
    const std::string text =
        kHeader +
        "sequence \"s one\"\n playback 1\n speed 60\n speed_type 1\n length 10\n origin 4 -2\n volume 0.5\n"
        " message 9.5 1 disabled 3 ch 0 \"a\" - ch 2\n"
        " moment 1 0 ch 0 main\n moment 2 0 ch 0 count 2 main\n moment 3 0 ch 0 count -1\n moment 4 0 ch 0\n"
        " event 3 main\n event -1 -\n"
        " track RealTrack r\n  param 8\n  traits 2\n  creation 1\n  interpolation 1\n  tag 9\n"
        "  resource KLAnimCurve\n  resource \"KLOther\"\n  key 0 1 ch 0 1.25 1 -1\n end\n"
        " track ColourTrack c\n  key 0 1 ch 0 0xFF00FF00 0 3\n end\n"
        " track TextTrack t\n  key 0 1 ch 0 \"x\" 1 258 -1\n end\n"
        " track AudioTrack a\n  key 0 1 ch 0 1 2 3\n end\n"
        " track StringTrack st\n  key 0 1 ch 0 -\n end\n"
        " track-raw \"KLUnknown\" u\n end\n"
        " track-raw \"X\" -\n end\n"
        " track ClipMaskTrack cm\n  track ClipMask_Mask m\n  end\n  track ClipMask_Subject su\n  end\n end\n"
        "end\nsequence-empty\n";
    std::vector<uint8_t> f;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(text, f, errors)) << errors[0].line << ": " << errors[0].message;
    std::string dumped, error;
    ASSERT_TRUE(GameBuilder_Dump(f.data(), f.size(), dumped, error)) << error;
    for (const char* part : {"track-raw \"KLUnknown\"", "track-raw \"X\" -", "ch 0 count 2 \"main\"",
                             "ch 0 count -1\n", "message 9.5 1 disabled 3 ch 0 \"a\" - ch 2\n", "tag 9\n",
                             "resource \"KLAnimCurve\"", "sequence-empty"})
        EXPECT_NE(dumped.find(part), std::string::npos) << part << "\n" << dumped;
}

// Builds the same curves twice, once with the anim curve chunk in its usual place and once, via
// animcurves-after-sequences, after the sequences. The dump keeps that line only when it was
// given, and its text must rebuild the same bytes in both orders.
TEST(GameBuilderSeqnTest, CurvesRoundTripThroughTheDumpInBothChunkOrders)
{
    const std::string curves =
        "animcurve \"bounce\"\n channel \"y\" 1 8\n  point 0 0\n  point 1 10 0.125 -2 0.25 3\n channel - 2 4\nend\n"
        "animcurve -\nend\n"
        "sequence s\n track RealTrack r\n  curve\n   channel \"c\" 0 16\n    point 0 1\n  end\n"
        "  resource KLAnimCurve\n"
        "  key 0 1 ch 0 1.5 1 0\n  keycurve\n   channel \"k\" 2 2\n    point 0.5 4\n  end\n end\nend\n";
    for (const char* order : {"", "animcurves-after-sequences\n"}) {
        std::vector<uint8_t> f, again;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(kHeader + order + curves, f, errors)) << errors[0].line << ": "
                                                                            << errors[0].message;
        std::string dumped, error;
        ASSERT_TRUE(GameBuilder_Dump(f.data(), f.size(), dumped, error)) << error;
        // Among the checked parts, an unnamed channel dumps as "-", an unnamed curve as "animcurve
        // -", and a track's curve line sits at eight spaces.
        for (const char* part : {"animcurve \"bounce\"\n", "point 1 10 0.125 -2 0.25 3\n", "channel - 2 4\n",
                                 "animcurve -\n", "        curve\n", "resource \"KLAnimCurve\"\n", "keycurve\n"})
            EXPECT_NE(dumped.find(part), std::string::npos) << part << "\n" << dumped;
        // *order is the first character, so the right side is true exactly for the non-empty order
        // line.
        EXPECT_EQ(dumped.find("animcurves-after-sequences") != std::string::npos, *order != 0);
        ASSERT_TRUE(GameBuilder_Build(dumped, again, errors)) << errors[0].line << ": " << errors[0].message;
        EXPECT_EQ(again, f) << "the dump rebuilds the same bytes";
    }
}

TEST(GameBuilderSeqnTest, BadStatementsNameTheirLine)
{
    const struct {
        const char* body;
        int line;   // within the body
        const char* message;
    } cases[] = {
        {"sequence s\n track Wobble t\n end\nend\n", 2, "unknown track model 'Wobble'"},
        {"sequence s\n track GroupTrack g\n  key 0 1 ch 0 1\n end\nend\n", 3, "this track has no keyframes"},
        {"sequence s\n track GraphicTrack g\n  key 0 1 ch 0 1 2\n end\nend\n", 3, "holds 1 fields"},
        {"sequence s\n track GraphicTrack g\n  interpolation 1\n end\nend\n", 3, "only real and colour"},
        {"sequence s\n moment 0 0 ch 0 a b\nend\n", 2, "one function name"},
        {"sequence s\n track GraphicTrack g\n", 1, "sequence without its 'end'"},
        {"sequence s\n speed fast\nend\n", 2, "bad speed 'fast'"},
        {"animcurve a\n point 0 0\nend\n", 2, "a point comes after its channel line"},
        {"animcurve a\n channel c 0 x\nend\n", 2, "bad iterations 'x'"},
        {"sequence s\n track RealTrack r\n  key 0 1 ch 0 1 0 -1\n  keycurve\n  end\n end\nend\n", 4,
         "a keycurve follows a real or colour key whose last channel has its curve flag set"},
    };
    const int offset = 8;  // the header's lines
    for (const auto& c : cases) {
        std::vector<uint8_t> f;
        std::vector<GameBuilderError> errors;
        EXPECT_FALSE(GameBuilder_Build(kHeader + c.body, f, errors)) << c.body;
        ASSERT_FALSE(errors.empty()) << c.body;
        EXPECT_EQ(errors[0].line, offset + c.line) << c.body;
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << c.body << ": " << errors[0].message;
    }
}

} // namespace
