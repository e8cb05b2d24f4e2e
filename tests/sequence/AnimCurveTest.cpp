// Animation curves: sampling of the three channel types (against a numpy
// reference for catmull-rom and bezier), evaluation, lazy rebuilding through
// stamps, and the script rows of points, channels and curves.
#include <gmock/gmock.h>

#include <iomanip>
#include <random>
#include <sstream>
#include <vector>

#include "sequence/AnimCurve.h"
#include "sequence/SequenceModelSupport.h"
#include "sequence/Sequence_Property.h"
#include "support/CaptureStdout.h"
#include "support/Subprocess.h"

namespace {

using namespace sequence_test;
using ::testing::HasSubstr;

// Gives tests a way to build channels directly, and to read and write members through the same
// property rows that scripts use.
class AnimCurveTest : public SequenceModelTest {
protected:
    void SetUp() override
    {
        SequenceModelTest::SetUp();
        GC_SetEnabled(false);   // owners delete what they drop
    }

    // A channel of the type with points {x, value, hix, hiy, hox, hoy}.
    static CAnimCurveChannel* Channel(int32_t type, const std::vector<std::vector<float>>& points,
                                      int32_t iterations = 16)
    {
        // Type and iterations are set before `SetPoints`, and `SetPoints` receives all the points
        // at once as a pointer and a count.
        auto* channel = new CAnimCurveChannel();
        channel->m_type = type;
        channel->m_iterations = iterations;
        std::vector<CCurvePoint*> made;
        for (const std::vector<float>& p : points) {
            auto* point = new CCurvePoint();
            point->m_x = p[0];
            point->m_value = p[1];
            // Only six-entry points set handles. Two-entry points keep the handle defaults of
            // `CCurvePoint`.
            if (p.size() == 6) {
                point->m_handleInX = p[2];
                point->m_handleInY = p[3];
                point->m_handleOutX = p[4];
                point->m_handleOutY = p[5];
            }
            made.push_back(point);
        }
        channel->SetPoints(made.data(), int32_t(made.size()));
        return channel;
    }

    // `out` starts as undefined so the property read fills a known value. The member is found
    // through the object's prototype, and string results must be released by the caller.
    static RValue Read(VXObjectBase* object, const char* member, int32_t index = ARRAY_INDEX_WHOLE)
    {
        RValue out;
        SetUndefined(&out);
        ReadThroughProperty(&out, object->m_prototype->FindMember(member), object, index);
        return out;
    }
    static void Write(VXObjectBase* object, const char* member, const RValue& value,
                      int32_t index = ARRAY_INDEX_WHOLE)
    {
        WriteThroughProperty(object->m_prototype->FindMember(member), &value, object, index);
    }
    // Wraps an object as a script value, the form that arrays and the writes of `points` or
    // `channels` take.
    static RValue Ref(VXObjectBase* object)
    {
        RValue v;
        SequenceProperty_ResultObject(&v, object);
        return v;
    }
};

TEST_F(AnimCurveTest, LinearChannelsEvaluateBetweenTheirPoints)
{
    CAnimCurveChannel* line = Channel(ANIMCURVE_LINEAR, {{0, 0}, {1, 10}});
    struct {
        float x, want;
    } cases[] = {{0.25f, 2.5f}, {-3, 0}, {7, 10}, {1, 10}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(line->Evaluate(c.x), c.want) << c.x;

    // A sample at exactly the query moves the search past it.
    CAnimCurveChannel* step = Channel(ANIMCURVE_LINEAR, {{0, 5}, {0.5f, 5}, {0.5f, 9}, {1, 9}});
    EXPECT_EQ(step->Evaluate(0.5f), 9);
    // A type outside 0-2 samples as linear.
    CAnimCurveChannel* odd = Channel(7, {{0, 0}, {1, 10}});
    EXPECT_EQ(odd->Evaluate(0.25f), 2.5f);

    // Fewer than two samples: none gives 0, one gives its value.
    EXPECT_EQ(Channel(ANIMCURVE_LINEAR, {})->Evaluate(0.5f), 0);
    EXPECT_EQ(Channel(ANIMCURVE_LINEAR, {{0.3f, 4}})->Evaluate(0.9f), 4);

    // Points stored out of x order are sampled in x order.
    CAnimCurveChannel* shuffled = Channel(ANIMCURVE_LINEAR, {{1, 10}, {0, 0}, {0.5f, 20}});
    EXPECT_EQ(shuffled->Evaluate(0.25f), 10);
    EXPECT_EQ(shuffled->Evaluate(0.75f), 15);
}

TEST_F(AnimCurveTest, CatmullRomAndBezierTablesHaveTheirShape)
{
    CAnimCurveChannel* cr = Channel(ANIMCURVE_CATMULLROM, {{0.1f, 3}, {0.9f, 7}});
    int32_t count = 0;
    const AnimCurveSample* s = cr->GetSamples(&count);
    // One span at 16 iterations gives 16 samples plus the end point: 17 in all.
    ASSERT_EQ(count, 17);
    EXPECT_NEAR(s[0].x, 0.1f, 1e-6);
    EXPECT_NEAR(s[0].value, 3, 1e-5);
    // The last sample equals the last point exactly; the first is only required to be close.
    EXPECT_EQ(s[16].x, 0.9f);
    EXPECT_EQ(s[16].value, 7);
    // Samples must rise in x and stay within the points' x range of 0.1 to 0.9.
    for (int32_t i = 1; i < count; ++i) {
        EXPECT_GE(s[i].x, s[i - 1].x) << i;
        EXPECT_GE(s[i].x, 0.1f) << i;
        EXPECT_LE(s[i].x, 0.9f) << i;
    }

    // The values are normalised before the knots: 0-1000 samples as 0-1
    // scaled by 1000.
    CAnimCurveChannel* unit = Channel(ANIMCURVE_CATMULLROM, {{0, 0}, {1, 1}});
    CAnimCurveChannel* big = Channel(ANIMCURVE_CATMULLROM, {{0, 0}, {1, 1000}});
    int32_t n1 = 0, n2 = 0;
    const AnimCurveSample* a = unit->GetSamples(&n1);
    const AnimCurveSample* b = big->GetSamples(&n2);
    // Scaling the values leaves sample count and x unchanged and multiplies each value by 1000.
    ASSERT_EQ(n1, n2);
    for (int32_t i = 0; i < n1; ++i) {
        EXPECT_EQ(a[i].x, b[i].x) << i;
        EXPECT_NEAR(a[i].value * 1000, b[i].value, 1e-3) << i;
    }

    // Bezier with zero handles: 2 x 16 samples per span on the straight line,
    // at t = j/32 (the control points sit on the ends, so x is 3ut^2 + t^3).
    CAnimCurveChannel* bz = Channel(ANIMCURVE_BEZIER, {{0, 2}, {1, 6}});
    s = bz->GetSamples(&count);
    // 2 × 16 + 1 = 33: double the samples per span for bezier, plus the end point.
    ASSERT_EQ(count, 33);
    for (int32_t j = 0; j < count; ++j) {
        const double t = j / 32.0, u = 1 - t;
        EXPECT_NEAR(s[j].x, 3 * u * t * t + t * t * t, 1e-6) << j;
        EXPECT_NEAR(s[j].value, 2 + 4 * s[j].x, 1e-5) << j;
    }

    // Iterations are capped, and below 1 leave only the last point.
    EXPECT_EQ(Channel(ANIMCURVE_BEZIER, {{0, 0}, {1, 1}}, 1 << 30)->GetSamples(&count) != nullptr, true);
    EXPECT_EQ(count, 2 * kAnimCurveIterationsMax + 1);
    Channel(ANIMCURVE_CATMULLROM, {{0, 0}, {1, 1}}, 0)->GetSamples(&count);
    EXPECT_EQ(count, 1);
}

TEST_F(AnimCurveTest, OnePointCurvesSayOncePerBuild)
{
    // For both curve types, a one-point channel evaluates to 0 and prints its complaint. Since
    // `find` and `rfind` agree, the line was printed only once in the capture.
    for (int32_t type : {ANIMCURVE_CATMULLROM, ANIMCURVE_BEZIER}) {
        CAnimCurveChannel* c = Channel(type, {{0.5f, 3}});
        CaptureStdout capture;
        EXPECT_EQ(c->Evaluate(0.5f), 0);
        const std::string out = capture.Finish();
        const char* line = type == ANIMCURVE_CATMULLROM
                               ? "Cannot evaluate catmull-rom animation curve, a minimum of 2 points is required"
                               : "Cannot evaluate bezier animation curve, a minimum of 2 points is required";
        EXPECT_THAT(out, HasSubstr(line));
        EXPECT_EQ(out.find(line), out.rfind(line)) << "one build, one line";
    }
}

TEST_F(AnimCurveTest, ChangingAPointRebuildsTheTable)
{
    CAnimCurveChannel* c = Channel(ANIMCURVE_LINEAR, {{0, 0}, {1, 10}});
    // The first evaluation builds the table. Each write below must make the next evaluation
    // rebuild it.
    EXPECT_EQ(c->Evaluate(0.5f), 5);
    Write(c->m_points[1], "value", script_test::Number(20));
    EXPECT_EQ(c->Evaluate(0.5f), 10);
    Write(c->m_points[1], "posx", script_test::Number(0.5));
    // Point 1 is now at (0.5, 20), so the query lands exactly on it.
    EXPECT_EQ(c->Evaluate(0.5f), 20);
    Write(c, "type", script_test::Number(ANIMCURVE_BEZIER));
    int32_t count = 0;
    c->GetSamples(&count);
    // Changing the type through its row also rebuilds: the two points now sample as bezier, giving
    // 33 samples.
    EXPECT_EQ(count, 33);
}

// Random channels against the numpy reference.
TEST_F(AnimCurveTest, SamplesMatchTheReference)
{
    const std::string python = NumpyPython();
    if (python.empty())
        GTEST_SKIP() << "numpy is not installed (scripts/setup installs it)";
    // A fixed seed makes the channels and the reference input the same on every run.
    std::mt19937 random(66);
    std::uniform_real_distribution<float> unit(0, 1), value(-1, 1), handle(-0.3f, 0.3f);
    std::ostringstream input;
    std::vector<CAnimCurveChannel*> channels;
    // 24 channels alternate catmull-rom and bezier, with 2 to 6 points and 1 to 9 iterations. The
    // reference input gets one "cr|bz iterations count" line per channel, then one line per point
    // with its six values.
    for (int c = 0; c < 24; ++c) {
        const bool cr = c % 2 == 0;
        const int32_t n = 2 + c % 5;
        const int32_t iterations = 1 + c % 9;
        std::vector<float> xs;
        for (int32_t i = 0; i < n; ++i)
            xs.push_back(unit(random));
        std::sort(xs.begin(), xs.end());
        if (c == 4)
            xs[2] = xs[1];   // a doubled point: the 0.01 distance
        std::vector<std::vector<float>> points;
        input << (cr ? "cr " : "bz ") << iterations << " " << n << "\n";
        for (int32_t i = 0; i < n; ++i) {
            // On channel 4 the doubled point also copies point 1's value, so the two points
            // coincide completely.
            std::vector<float> p = {xs[size_t(i)], c == 4 && i == 2 ? points[1][1] : value(random),
                                    handle(random), handle(random), handle(random), handle(random)};
            for (float f : p)
                input << std::setprecision(9) << f << " ";
            input << "\n";
            points.push_back(p);
        }
        channels.push_back(Channel(cr ? ANIMCURVE_CATMULLROM : ANIMCURVE_BEZIER, points, iterations));
    }
    // The reference script reads the channels on stdin and prints, for each channel, a tag, a
    // sample count and that many x and value pairs.
    const SubprocessResult model = RunSubprocess(python + " " + CURVE_MODEL_PATH, input.str());
    ASSERT_TRUE(model.ok) << model.error;
    std::istringstream out(model.output);
    for (size_t c = 0; c < channels.size(); ++c) {
        std::string tag;
        int32_t want = 0, count = 0;
        out >> tag >> want;
        const AnimCurveSample* s = channels[c]->GetSamples(&count);
        ASSERT_EQ(count, want) << "channel " << c;
        float lo = 1e30f, hi = -1e30f;
        for (CCurvePoint* p : channels[c]->m_points) {
            lo = std::min(lo, p->m_value);
            hi = std::max(hi, p->m_value);
        }
        // The value tolerance grows with the channel's value range, with a floor of 1e-5.
        const double tolerance = 1e-5 * std::max(1.0f, hi - lo);
        for (int32_t i = 0; i < count; ++i) {
            double x = 0, v = 0;
            out >> x >> v;
            EXPECT_NEAR(s[i].x, x, 1e-5) << "channel " << c << " sample " << i;
            EXPECT_NEAR(s[i].value, v, tolerance) << "channel " << c << " sample " << i;
        }
    }
}

TEST_F(AnimCurveTest, RowsOfPointsChannelsAndCurves)
{
    auto* curve = new CAnimCurve();
    // A curve made directly is unregistered and has index -1. A new channel reads type 0, 16
    // iterations and an empty name.
    EXPECT_EQ(curve->m_index, -1);
    EXPECT_STREQ(curve->m_class, "AnimationCurve");
    auto* channel = new CAnimCurveChannel();
    EXPECT_STREQ(channel->m_class, "AnimationCurveChannel");
    EXPECT_EQ(Read(channel, "type").val, 0);
    EXPECT_EQ(Read(channel, "iterations").val, 16);
    RValue name = Read(channel, "name");
    EXPECT_STREQ(ValueStringText(name), "");
    ReleaseValue(&name);

    auto* p0 = new CCurvePoint();
    auto* p1 = new CCurvePoint();
    EXPECT_STREQ(p0->m_class, "CurvePoint");
    RValue good = Array({Ref(p0), Ref(p1)});
    Write(channel, "points", good);
    ReleaseValue(&good);
    ASSERT_EQ(channel->m_points.size(), 2u);
    EXPECT_EQ(Read(channel, "points", 1).pObj, p1);
    // `ErrorOf` returns the message of the script error raised inside the lambda. Index 2 is one
    // past the two points.
    EXPECT_THAT(ErrorOf([&] { Read(channel, "points", 2); }),
                HasSubstr("Trying to access entry 2 in an array with 2 elements"));
    RValue bad = Array({script_test::Number(3), Ref(p0)});
    // One non-point entry rejects the whole write, and the old points stay as they were.
    EXPECT_THAT(ErrorOf([&] { Write(channel, "points", bad); }),
                HasSubstr("Entry 0 in array passed to points property is not a point"));
    ReleaseValue(&bad);
    EXPECT_EQ(channel->m_points, (std::vector<CCurvePoint*>{p0, p1})) << "the points are unchanged";
    // Writing a single index of `points` is refused; only a whole array can be written.
    EXPECT_THAT(ErrorOf([&] { Write(channel, "points", Ref(p0), 0); }),
                HasSubstr("Can't currently set an individual element of the points property"));
    // Dropping a point while owners delete deletes it.
    RValue one = Array({Ref(p1)});
    Write(channel, "points", one);
    ReleaseValue(&one);
    EXPECT_EQ(channel->m_points, (std::vector<CCurvePoint*>{p1}));

    RValue channels = Array({Ref(channel)});
    Write(curve, "channels", channels);
    ReleaseValue(&channels);
    // Reading `channels` at index 0 gives back the channel written in the array.
    EXPECT_EQ(Read(curve, "channels", 0).pObj, channel);
    EXPECT_THAT(ErrorOf([&] { Read(curve, "channels", 1); }),
                HasSubstr("Trying to access entry 1 in an array with 1 elements"));
    RValue notChannel = Array({Ref(p1)});
    EXPECT_THAT(ErrorOf([&] { Write(curve, "channels", notChannel); }),
                HasSubstr("Entry 0 in array passed to channels property is not an animation curve channel"));
    ReleaseValue(&notChannel);
    RValue text;
    MakeStringValue(&text, "wave");
    // The same string value is written to both `name` rows. Both names still read "wave" after the
    // test releases its value.
    Write(curve, "name", text);
    Write(channel, "name", text);
    ReleaseValue(&text);
    EXPECT_STREQ(curve->m_name, "wave");
    EXPECT_STREQ(channel->m_name, "wave");
    SequenceObject_Delete(curve);
}

TEST_F(AnimCurveTest, RemovingARegisteredCurveEmptiesItsSlot)
{
    // In an empty registry the first new curve takes slot 0.
    CAnimCurve* curve = CurveList_NewCurve();
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->m_index, 0);
    auto* loose = new CAnimCurve();
    CurveList_RemoveCurve(loose);   // not listed: left alone
    // A null curve is ignored as well.
    CurveList_RemoveCurve(nullptr);
    CurveList_RemoveCurve(curve);
    EXPECT_EQ(CurveList_Get(0), nullptr);
    // Removal empties slot 0, and the count drops back to 0.
    EXPECT_EQ(CurveList_Count(), 0);
    // The unregistered curve is deleted explicitly.
    SequenceObject_Delete(loose);
}

} // namespace
