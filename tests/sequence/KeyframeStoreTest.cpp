// Keyframe stores: insertion order, the key in force at a head position,
// the keyframes crossed under the three loop modes, and a randomised
// comparison of both searches with a plain model (keyframe_model.py) that
// checks every keyframe one by one.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "sequence/SequenceModelSupport.h"

namespace {

using namespace sequence_test;

// Fixture that builds keyframe stores from frame, length and stretch triples; each key carries a
// fresh one-channel map of the store's kind.
class KeyframeStoreTest : public SequenceModelTest {
protected:
    struct Key {
        float frame, length;
        bool stretch;
    };
    // Keys are inserted in the given order and each insertion must succeed, so a list with a
    // repeated frame fails the test.
    IKeyframeStore* Store(std::initializer_list<Key> keys, SequenceKeyKind kind = SEQKEY_MESSAGE)
    {
        IKeyframeStore* store = KeyframeStore_New(kind);
        for (const Key& k : keys)
            EXPECT_TRUE(store->InsertKeyframe(k.stretch, false, OneChannel(kind), k.frame, k.length));
        return store;
    }
};

TEST_F(KeyframeStoreTest, KeyInForce)
{
    IKeyframeStore* s = Store({{0, 10, false}, {20, 5, false}});
    // Keys at 0 (length 10) and 20 (length 5): 9.5 gives key 0; 10 is key 0's end and is not in
    // it, so -1; 20 gives key 1; 25 gives -1 with end 100 but key 1 with end 25, so a key that
    // ends on the sequence end covers that end; -1 lies before every key.
    const struct {
        float t, end;
        int32_t index;
    } cases[] = {{9.5f, 100, 0}, {10, 100, -1}, {20, 100, 1}, {25, 100, -1}, {25, 25, 1}, {-1, 100, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(s->FindKeyIndex(c.t, c.end), c.index) << "t " << c.t << " end " << c.end;

    // A single stretched key at 3 covers any later head, however far, but not 2.5, which is before
    // it.
    IKeyframeStore* single = Store({{3, 1, true}});
    EXPECT_EQ(single->FindKeyIndex(1e30f, 0), 0) << "the last stretched key covers everything after it";
    EXPECT_EQ(single->FindKeyIndex(2.5f, 0), -1);

    // A stretched key that is not the last ends where the next begins.
    IKeyframeStore* stretched = Store({{4, 1, true}, {10, 2, false}});
    // The key at 4 has length 1 but is stretched, so it reaches 9.5; it stops at 10, where the
    // next key starts, and that key of length 2 ends before 13.
    EXPECT_EQ(stretched->FindKeyIndex(9.5f, 0), 0);
    EXPECT_EQ(stretched->FindKeyIndex(10, 0), 1);
    EXPECT_EQ(stretched->FindKeyIndex(13, 0), -1);
    IKeyframe* key = nullptr;
    IKeyframe* next = nullptr;
    // At 5 the stretched key is in force, and its successor is the key at 10.
    stretched->FindKeyAndNext(5, &key, &next);
    EXPECT_EQ(key, stretched->KeyAt(0));
    EXPECT_EQ(next, stretched->KeyAt(1));

    // An empty store finds no key; FindCrossedKeyframes returns false and still sets first and
    // last of both ranges to -1.
    IKeyframeStore* empty = KeyframeStore_New(SEQKEY_GRAPHIC);
    EXPECT_EQ(empty->FindKeyIndex(0, 0), -1);
    int32_t first[2], last[2];
    EXPECT_FALSE(empty->FindCrossedKeyframes(0, first, last, true, false, 1, 10, 0, 5, 1));
    EXPECT_EQ(first[0], -1);
    EXPECT_EQ(last[1], -1);
}

TEST_F(KeyframeStoreTest, InsertionKeepsFramesOrderedAndUnique)
{
    // Keys inserted at 5, 1 and 3 are kept sorted as 1, 3, 5.
    IKeyframeStore* s = Store({{5, 1, false}, {1, 1, false}, {3, 1, false}}, SEQKEY_GRAPHIC);
    ASSERT_EQ(s->GetKeyframeCount(), 3);
    EXPECT_EQ(s->KeyAt(0)->m_frame, 1);
    EXPECT_EQ(s->KeyAt(1)->m_frame, 3);
    EXPECT_EQ(s->KeyAt(2)->m_frame, 5);
    KeyChannelMap* map = OneChannel(SEQKEY_GRAPHIC);
    const int64_t stamp = s->m_modificationStamp;
    // A second key at frame 3 is refused with false: the count and stamp stay the same and the
    // store does not take the map.
    EXPECT_FALSE(s->InsertKeyframe(false, false, map, 3, 9));
    EXPECT_EQ(s->GetKeyframeCount(), 3);
    EXPECT_EQ(s->m_modificationStamp, stamp);
    EXPECT_EQ(map->Count(), 1) << "the refused map stays with the caller";
    delete map;
}

TEST_F(KeyframeStoreTest, CrossedKeyframesUnderEachLoopMode)
{
    // Event keys (length 0) at 0, 5 and 10 of a sequence of length 10.
    IKeyframeStore* s = Store({{0, 0, false}, {5, 0, false}, {10, 0, false}});
    // The second store ends at 9 rather than 10, so the loop and ping-pong cases can cross a key
    // before the end.
    IKeyframeStore* wrap = Store({{0, 0, false}, {5, 0, false}, {9, 0, false}});
    // Each case gives a loop mode (0, 1 or 2, as the case names say), whether the head wrapped,
    // the step inverse, the from and to heads and the direction in a sequence of length 10, and
    // the expected first and last index of the two crossed ranges, with -1 for none. For example,
    // the wrapped loop from 8 to 2 crosses key 2 (frame 9) before the wrap and key 0 after it.
    const struct {
        const char* name;
        IKeyframeStore* store;
        int32_t mode;
        bool wrapped;
        float stepInverse, from, to, direction;
        int32_t first0, last0, first1, last1;
    } cases[] = {
        {"one-shot forward from the start", s, 0, false, 1, 0, 5, 1, 0, 0, -1, -1},
        {"one-shot forward onto the end", s, 0, false, 1, 5, 10, 1, 1, 2, -1, -1},
        {"one-shot backward", s, 0, false, 1, 10, 5, -1, 2, 2, -1, -1},
        {"loop wrapped forward", wrap, 1, true, 1, 8, 2, 1, 2, 2, 0, 0},
        {"loop backward over the start", wrap, 1, false, 1, 2, 8, -1, 0, 0, 2, 2},
        {"ping-pong bounce at the end", wrap, 2, false, 1, 8.5f, 9.5f, -1, 2, 2, -1, -1},
        {"ping-pong bounce at the start", wrap, 2, false, 1, 1, 0.5f, 1, -1, -1, 0, 0},
        {"ping-pong plain forward", wrap, 2, false, 1, 1, 6, 1, 1, 1, -1, -1},
    };
    for (const auto& c : cases) {
        int32_t first[2], last[2];
        // The call must return true exactly when either range found a key.
        const bool expected = c.first0 >= 0 || c.first1 >= 0;
        EXPECT_EQ(c.store->FindCrossedKeyframes(c.mode, first, last, true, c.wrapped, c.stepInverse, 10, c.from,
                                                c.to, c.direction),
                  expected)
            << c.name;
        EXPECT_EQ(first[0], c.first0) << c.name;
        EXPECT_EQ(last[0], c.last0) << c.name;
        EXPECT_EQ(first[1], c.first1) << c.name;
        EXPECT_EQ(last[1], c.last1) << c.name;
    }
}

// Random stores of keys whose spans never touch (a key ends before the next
// begins, or is stretched to it) and random heads, answered by the store and
// by the model.
TEST_F(KeyframeStoreTest, SearchesAgreeWithThePlainModel)
{
    // A fixed seed gives the same stores and queries on every run.
    std::mt19937 random(20261213);
    std::ostringstream input, expected;
    // 80 stores of 1 to 12 keys, starting at frame 0 to 3. Keys are spaced by gaps of 1 to 5, and
    // each length is a multiple of 0.5 up to gap - 0.5, so every key ends before the next begins.
    for (int store = 0; store < 80; ++store) {
        IKeyframeStore* s = KeyframeStore_New(SEQKEY_GRAPHIC);
        const int n = 1 + int(random() % 12);
        float frame = float(random() % 4);
        input << "S";
        std::vector<float> ends;
        for (int i = 0; i < n; ++i) {
            const int gap = 1 + int(random() % 5);
            const float length = 0.5f * float(random() % (2 * gap));
            const bool stretch = random() % 4 == 0;
            input << " " << frame << " " << length << " " << (stretch ? 1 : 0);
            EXPECT_TRUE(s->InsertKeyframe(stretch, false, OneChannel(SEQKEY_GRAPHIC), frame, length));
            ends.push_back(frame + length);
            frame += float(gap);
        }
        input << "\n";
        for (int q = 0; q < 30; ++q) {
            // Heads run in halves from -1 up to frame + 4.5, where frame is one gap past the last
            // key, so some fall before the first key and some after the last.
            const float t = 0.5f * float(int(random() % uint32_t(2 * frame + 12)) - 2);
            // About a third of the queries use the last key's end as the sequence end, which
            // exercises a key ending exactly on it.
            const float e = random() % 3 == 0 ? ends.back() : 0.5f * float(random() % uint32_t(2 * frame + 12));
            input << "I " << t << " " << e << "\n";
            expected << s->FindKeyIndex(t, e) << "\n";
            const float to = 0.5f * float(int(random() % uint32_t(2 * frame + 12)) - 2);
            const float direction = random() % 2 == 0 ? 1.0f : -1.0f;
            const bool inc = random() % 2 == 0;
            // Half the time the end is the larger of the two heads, otherwise a random half-frame
            // below frame.
            const float end = random() % 2 == 0 ? std::max(t, to) : 0.5f * float(random() % uint32_t(2 * frame));
            input << "R " << t << " " << to << " " << direction << " " << (inc ? 1 : 0) << " " << end << "\n";
            int32_t first = -1, last = -1;
            // first and last start at -1 and are written out only when the search succeeds.
            if (s->FindCrossedRange(t, to, direction, inc, end, &first, &last))
                expected << "found " << first << " " << last << "\n";
            else
                expected << "none\n";
        }
    }
    // The process id keeps the temporary files of parallel runs apart.
    const std::string dir = ::testing::TempDir() + "kiln_keyframes_" + std::to_string(getpid());
    const std::string in = dir + "_in.txt", out = dir + "_out.txt";
    std::ofstream(in) << input.str();
    const std::string command = std::string("python3 ") + KEYFRAME_MODEL_PATH + " <" + in + " >" + out;
    // The model must exit with status 0; its output is then compared line by line with the store's
    // answers.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream model(out);
    std::stringstream answers;
    answers << model.rdbuf();
    // The files are removed before the comparison, so a failing assertion leaves none behind.
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::istringstream want(expected.str()), got(answers.str()), queries(input.str());
    std::string a, b;
    int line = 0;
    // Each expected line needs a model line; model lines beyond the expected ones are not checked.
    while (std::getline(want, a)) {
        ASSERT_TRUE(std::getline(got, b)) << "the model answered " << line << " queries";
        EXPECT_EQ(a, b) << "answer " << line;
        ++line;
    }
    // 80 stores times 30 queries times 2 answers is 4800 lines, so more than 4000 shows the whole
    // loop ran.
    EXPECT_GT(line, 4000);
}

} // namespace
