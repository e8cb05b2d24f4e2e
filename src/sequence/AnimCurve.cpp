/*
 * Backs the script-visible animation curves: points holding an x and a value, channels that own
 * points and turn them into a sample table, and curves that own channels. Each class registers a
 * property table whose getters read fields and whose setters write them and mark the object
 * modified; setting a channel's type, iterations or points clears its samples so that the next
 * GetSamples or Evaluate rebuilds them through RefreshSamples. A build copies the points into
 * shared scratch sorted by x, then makes linear, catmull-rom or bezier samples. Evaluate clamps x,
 * bisects the table and interpolates. Change stamps decide when a table is stale, and Mark,
 * ReplaceMembers and the destructors keep owned members known to the collector.
 */
#include "sequence/AnimCurve.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Property.h"

namespace {

// The working points of a catmull-rom build (points + 2 doubled ends); grows
// to the largest channel seen and keeps its capacity.
std::vector<std::pair<float, float>> g_CurveScratch;
// The points of the channel being sampled, sorted by x.
std::vector<CCurvePoint*> g_SortedPoints;

// Stores the string text of the value in *out; false when ValueStringText gives null, in which
// case the name setters below return without changing anything.
bool ScriptText(const RValue& value, const char** out)
{
    *out = ValueStringText(value);
    return *out != nullptr;
}

// ---- point rows -----------------------------------------------------------------------------

void GetPosX(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    // The result is written only when SequenceProperty_ScalarGet accepts the arguments; otherwise
    // it is left untouched.
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, static_cast<CCurvePoint*>(self)->m_x);
}

// Does not clear any channel's table; the owning channel sees the change through the
// RefreshIfStale test on its points in RefreshSamples or Rebuild.
void SetPosX(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* point = static_cast<CCurvePoint*>(self);
    point->m_x = static_cast<float>(SequenceProperty_Real(*args[0]));
    point->MarkModified();
}

void GetPointValue(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, static_cast<CCurvePoint*>(self)->m_value);
}

void SetPointValue(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* point = static_cast<CCurvePoint*>(self);
    point->m_value = static_cast<float>(SequenceProperty_Real(*args[0]));
    point->MarkModified();
}

// Name-to-accessor rows, handed with their count to SequenceProperty_InitClass by the point
// constructor.
const PropertyTableRow kPointRows[] = {
    {"posx", GetPosX, SetPosX},
    {"value", GetPointValue, SetPointValue},
};

// ---- channel rows ---------------------------------------------------------------------------

void GetChannelName(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultString(result, static_cast<CAnimCurveChannel*>(self)->m_name);
}

// After renaming, RefreshSamples runs at once, which builds the table if it is empty.
void SetChannelName(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    const char* text = nullptr;
    if (!SequenceProperty_ScalarSet(argc, args) || !ScriptText(*args[0], &text))
        return;
    auto* channel = static_cast<CAnimCurveChannel*>(self);
    channel->SetName(text);
    channel->RefreshSamples();
    channel->MarkModified();
}

void GetChannelType(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, static_cast<CAnimCurveChannel*>(self)->m_type);
}

// Clearing the samples makes the next refresh take its empty-table branch, so the new
// interpolation kind is used without waiting for a point stamp.
void SetChannelType(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* channel = static_cast<CAnimCurveChannel*>(self);
    channel->m_type = SequenceProperty_Int(*args[0]);
    channel->m_samples.clear();
    channel->MarkModified();
}

void GetIterations(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, static_cast<CAnimCurveChannel*>(self)->m_iterations);
}

// The stored count may exceed kAnimCurveIterationsMax; the builders cap it when sampling.
void SetIterations(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* channel = static_cast<CAnimCurveChannel*>(self);
    channel->m_iterations = SequenceProperty_Int(*args[0]);
    channel->m_samples.clear();
    channel->MarkModified();
}

// An element of an array assigned to a collection row: a reference to an
// object of the wanted kind.
template <int32_t Kind>
bool IsObjectOfKind(void*, const RValue& element)
{
    // The context argument is unused; a null object pointer is rejected as well as a wrong kind.
    return ValueKind(element) == VALUE_OBJECT && element.pObj != nullptr && element.pObj->m_kind == Kind;
}

void GetPoints(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    auto* channel = static_cast<CAnimCurveChannel*>(self);
    SequenceProperty_ArrayGet(
        result, SequenceProperty_GetterIndex(argc, args), int32_t(channel->m_points.size()),
        [](void* context, int32_t i, RValue* out) {
            // The channel is the callback's context, so the lambda needs no capture and converts
            // to a plain function pointer.
            SequenceProperty_ResultObject(out, static_cast<CAnimCurveChannel*>(context)->m_points[size_t(i)]);
        },
        channel, true);
}

void SetPoints(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    // Returns null when the assignment is refused, the strings being the messages for an indexed
    // write, a non-array value and an element that fails IsObjectOfKind (%d takes the entry's
    // index).
    RefDynamicArrayOfRValue* array = SequenceProperty_ArrayAssign(
        argc, args, "Can't currently set an individual element of the points property",
        "Invalid array passed to points property", IsObjectOfKind<OBJECT_KIND_ANIMCURVEPOINT>, nullptr,
        "Entry %d in array passed to points property is not a point");
    if (array == nullptr)
        return;
    // The pointers are gathered into a contiguous list because SetPoints takes a pointer and a
    // count.
    std::vector<CCurvePoint*> points;
    for (int32_t i = 0; i < array->m_length; ++i)
        points.push_back(static_cast<CCurvePoint*>(array->m_items[i].pObj));
    // SetPoints may delete old points not in the new list; the samples are then cleared so the new
    // points are sampled.
    auto* channel = static_cast<CAnimCurveChannel*>(self);
    channel->SetPoints(points.data(), int32_t(points.size()));
    channel->m_samples.clear();
    channel->MarkModified();
}

const PropertyTableRow kChannelRows[] = {
    {"name", GetChannelName, SetChannelName},
    {"type", GetChannelType, SetChannelType},
    {"iterations", GetIterations, SetIterations},
    {"points", GetPoints, SetPoints},
};

// ---- curve rows -----------------------------------------------------------------------------

void GetCurveName(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultString(result, static_cast<CAnimCurve*>(self)->m_name);
}

void SetCurveName(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    const char* text = nullptr;
    if (!SequenceProperty_ScalarSet(argc, args) || !ScriptText(*args[0], &text))
        return;
    auto* curve = static_cast<CAnimCurve*>(self);
    curve->SetName(text);
    // Runs after SetName, with the curve's own stamp as the threshold.
    curve->RefreshIfStale(curve->m_modificationStamp);
    curve->MarkModified();
}

void GetChannels(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    auto* curve = static_cast<CAnimCurve*>(self);
    SequenceProperty_ArrayGet(
        result, SequenceProperty_GetterIndex(argc, args), int32_t(curve->m_channels.size()),
        [](void* context, int32_t i, RValue* out) {
            SequenceProperty_ResultObject(out, static_cast<CAnimCurve*>(context)->m_channels[size_t(i)]);
        },
        curve, true);
}

void SetChannels(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    // Same refusal rules as the points property, checked against the channel object kind.
    RefDynamicArrayOfRValue* array = SequenceProperty_ArrayAssign(
        argc, args, "Can't currently set an individual element of the channels property",
        "Invalid array passed to channels property", IsObjectOfKind<OBJECT_KIND_ANIMCURVECHANNEL>, nullptr,
        "Entry %d in array passed to channels property is not an animation curve channel");
    if (array == nullptr)
        return;
    std::vector<CAnimCurveChannel*> channels;
    for (int32_t i = 0; i < array->m_length; ++i)
        channels.push_back(static_cast<CAnimCurveChannel*>(array->m_items[i].pObj));
    auto* curve = static_cast<CAnimCurve*>(self);
    curve->SetChannels(channels.data(), int32_t(channels.size()));
    curve->RefreshIfStale(curve->m_modificationStamp);
    curve->MarkModified();
}

const PropertyTableRow kCurveRows[] = {
    {"name", GetCurveName, SetCurveName},
    {"channels", GetChannels, SetChannels},
};

// Replaces an owned list of collected objects: while owners delete, the old
// members missing from the new list are deleted; each new member passes the
// write barrier with the owner.
template <typename T>
void ReplaceMembers(VXObjectBase* owner, std::vector<T*>* members, T* const* items, int32_t count)
{
    // A count of zero or less gives an empty list, so with deleting owners every old member is
    // deleted.
    std::vector<T*> next(items, items + (count > 0 ? count : 0));
    // Old members found in the new list survive, so reassigning an array that keeps some members
    // does not free them.
    if (Sequence_OwnersDelete()) {
        for (T* old : *members)
            if (old != nullptr && std::find(next.begin(), next.end(), old) == next.end())
                SequenceObject_Delete(old);
    }
    *members = std::move(next);
    // Every member passes the barrier, including ones that were already in the list.
    for (T* member : *members)
        GC_WriteBarrier(owner, member);
}

// One linear blend of two 2-D points, weights and sums in double, the result
// rounded to single.
std::pair<float, float> Blend(double wa, const std::pair<float, float>& a, double wb,
                              const std::pair<float, float>& b)
{
    // For example wa 0.25, a (0, 0), wb 0.75, b (4, 8) gives (3, 6).
    return {static_cast<float>(wa * a.first + wb * b.first), static_cast<float>(wa * a.second + wb * b.second)};
}

} // namespace

// ---- points ---------------------------------------------------------------------------------

CCurvePoint::CCurvePoint()
{
    // The kind is what IsObjectOfKind checks when a points array is assigned to a channel.
    m_kind = OBJECT_KIND_ANIMCURVEPOINT;
    SequenceProperty_InitClass(this, SEQCLASS_CURVEPOINT, "CurvePoint", "CurvePointPrototype", kPointRows,
                               int32_t(std::size(kPointRows)));
}

// ---- channels -------------------------------------------------------------------------------

CAnimCurveChannel::CAnimCurveChannel()
{
    m_kind = OBJECT_KIND_ANIMCURVECHANNEL;
    SequenceProperty_InitClass(this, SEQCLASS_CURVECHANNEL, "AnimationCurveChannel",
                               "AnimationCurveChannelPrototype", kChannelRows, int32_t(std::size(kChannelRows)));
}

CAnimCurveChannel::~CAnimCurveChannel()
{
    // While the collector frees the channel, the points are left to the collector; otherwise they
    // are deleted only when owners delete.
    if (!m_collected && Sequence_OwnersDelete()) {
        for (CCurvePoint* point : m_points)
            SequenceObject_Delete(point);
    }
    m_points.clear();
    Sequence_FreeText(m_name);
    m_name = nullptr;
}

bool CAnimCurveChannel::Mark(uint32_t* visited, int32_t visitedBits)
{
    // When the base mark returns false, the points are not greyed and the false passes up.
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    for (CCurvePoint* point : m_points)
        GC_GreyObject(point, false);
    return true;
}

void CAnimCurveChannel::Rebuild()
{
    // Rebuilds on the first point that reports a refresh and stops scanning; the channel stamp is
    // then left at whatever BuildSamples raised it to.
    for (CCurvePoint* point : m_points) {
        if (point->RefreshIfStale(m_modificationStamp)) {
            BuildSamples();
            return;
        }
    }
}

void CAnimCurveChannel::SetName(const char* name)
{
    Sequence_FreeText(m_name);
    m_name = Sequence_CopyText(name);
}

void CAnimCurveChannel::SetPoints(CCurvePoint* const* points, int32_t count)
{
    ReplaceMembers(this, &m_points, points, count);
}

// Three outcomes: an empty table is built at once, a table already checked at this global stamp is
// kept, and otherwise the points are scanned for one newer than the table.
void CAnimCurveChannel::RefreshSamples()
{
    // A built table is stamped with the last stamp handed out (the global
    // stamp is one past it), so that any later change of a point is newer.
    const int64_t now = Sequence_GetChangeStamp();
    const int64_t built = now - 1;
    if (m_samples.empty()) {
        BuildSamples();
        // Overwrites the newest point stamp that BuildSamples stored with the last stamp handed
        // out.
        m_modificationStamp = built;
        return;
    }
    // If m_lastSeenStamp is 7 and now is 10, the channel records 10 and scans the points; at now
    // 10 again it returns without a scan.
    if (m_lastSeenStamp >= now)
        return;
    m_lastSeenStamp = now;
    for (CCurvePoint* point : m_points) {
        if (point->RefreshIfStale(m_modificationStamp)) {
            BuildSamples();
            m_modificationStamp = built;
            return;
        }
    }
}

const AnimCurveSample* CAnimCurveChannel::GetSamples(int32_t* count)
{
    // The returned pointer and count stay valid only until the table is next cleared or rebuilt.
    RefreshSamples();
    *count = int32_t(m_samples.size());
    return m_samples.data();
}

void CAnimCurveChannel::BuildSamples()
{
    m_samples.clear();
    // Sampled in x order: points stored out of order would give a table the
    // bisection cannot search.
    g_SortedPoints.assign(m_points.begin(), m_points.end());
    // A stable sort keeps points with equal x in their stored order.
    std::stable_sort(g_SortedPoints.begin(), g_SortedPoints.end(),
                     [](const CCurvePoint* a, const CCurvePoint* b) { return a->m_x < b->m_x; });
    if (m_type == ANIMCURVE_CATMULLROM) {
        BuildCatmullRom(g_SortedPoints);
    } else if (m_type == ANIMCURVE_BEZIER) {
        BuildBezier(g_SortedPoints);
    } else {
        // Any other type samples the points as they are, one sample per point, linear between them
        // in Evaluate.
        for (const CCurvePoint* point : g_SortedPoints)
            m_samples.push_back({point->m_x, point->m_value});
    }
    // Only raises the stamp, to the newest of the points' stamps; RefreshSamples may then
    // overwrite it.
    for (const CCurvePoint* point : m_points)
        m_modificationStamp = std::max(m_modificationStamp, point->m_modificationStamp);
}

// Adds the distance between the two points raised to power; with power 0.5 from (0, 0) to (3, 4)
// the distance is 5 and the step is about 2.236. Coincident points get squared 0.0001, a step of
// 0.1, so successive knots never coincide and the blends never divide by zero.
double CatmullRom_NextKnot(double knot, float ax, float ay, float bx, float by, double power)
{
    const float dx = bx - ax;
    const float dy = by - ay;
    float squared = dx * dx + dy * dy;
    if (squared == 0.0f)
        squared = 0.0001f;
    return knot + std::pow(std::sqrt(static_cast<double>(squared)), power);
}

void CAnimCurveChannel::BuildCatmullRom(const std::vector<CCurvePoint*>& points)
{
    const int32_t n = int32_t(points.size());
    // With fewer than two points the table stays empty, Evaluate returns 0, and each later refresh
    // tries to build again.
    if (n < 2) {
        ConsolePrintf("Cannot evaluate catmull-rom animation curve, a minimum of 2 points is required\n");
        return;
    }
    // Zero or negative iterations give no segment samples, only the final sample of the last
    // point.
    const int32_t iterations = std::min(m_iterations, kAnimCurveIterationsMax);
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    for (const CCurvePoint* point : points) {
        lo = std::min(lo, point->m_value);
        hi = std::max(hi, point->m_value);
    }
    // Values are normalised by a range of at least 1: values 2 to 2.5 give lo 2 and scale 1, while
    // values 0 to 10 give scale 0.1 so the knot distances weigh x and value alike.
    const float range = std::max(hi - lo, 1.0f);
    const float scale = 1.0f / range;
    auto& w = g_CurveScratch;
    w.resize(size_t(n) + 2);
    for (int32_t k = 1; k <= n; ++k)
        w[size_t(k)] = {points[size_t(k - 1)]->m_x, (points[size_t(k - 1)]->m_value - lo) * scale};
    // Doubling the end points gives the first and last segments an outer neighbour; their zero
    // distance is why NextKnot needs its fallback.
    w[0] = w[1];
    w[size_t(n) + 1] = w[size_t(n)];
    if (iterations > 0)
        m_samples.reserve(size_t(n - 1) * size_t(iterations) + 1);
    // Segment k runs from b (point k) to c (point k+1), so n points make n-1 segments of
    // iterations samples each.
    for (int32_t k = 0; k + 1 < n; ++k) {
        const auto& a = w[size_t(k)];
        const auto& b = w[size_t(k) + 1];
        const auto& c = w[size_t(k) + 2];
        const auto& d = w[size_t(k) + 3];
        // The first knot is 0, which is why the blends below divide by t1 and t2 alone.
        const double t1 = CatmullRom_NextKnot(0.0, a.first, a.second, b.first, b.second, 0.5);
        const double t2 = CatmullRom_NextKnot(t1, b.first, b.second, c.first, c.second, 0.5);
        const double t3 = CatmullRom_NextKnot(t2, c.first, c.second, d.first, d.second, 0.5);
        float previousX = b.first;
        for (int32_t j = 0; j < iterations; ++j) {
            // With 4 iterations t takes t1 and the quarter, half and three-quarter points towards
            // t2; t2 itself is the next segment's first sample or the final point.
            const double t = t1 + j * (t2 - t1) / iterations;
            // Three levels of linear blends between the knots give the centripetal catmull-rom
            // point at t (the Barry-Goldman form).
            const auto a1 = Blend((t1 - t) / t1, a, t / t1, b);
            const auto a2 = Blend((t2 - t) / (t2 - t1), b, (t - t1) / (t2 - t1), c);
            const auto a3 = Blend((t3 - t) / (t3 - t2), c, (t - t2) / (t3 - t2), d);
            const auto b1 = Blend((t2 - t) / t2, a1, t / t2, a2);
            const auto b2 = Blend((t3 - t) / (t3 - t1), a2, (t - t1) / (t3 - t1), a3);
            const auto p = Blend((t2 - t) / (t2 - t1), b1, (t - t1) / (t2 - t1), b2);
            // Clamping between the previous sample's x and the segment's end keeps the table's x
            // non-decreasing, which Evaluate's bisection needs.
            const float x = std::min(std::max(p.first, previousX), c.first);
            previousX = x;
            m_samples.push_back({x, p.second * range + lo});
        }
    }
    // The last sample is the last point itself, in its own units rather than normalised.
    m_samples.push_back({points[size_t(n) - 1]->m_x, points[size_t(n) - 1]->m_value});
}

void CAnimCurveChannel::BuildBezier(const std::vector<CCurvePoint*>& points)
{
    const int32_t n = int32_t(points.size());
    if (n < 2) {
        ConsolePrintf("Cannot evaluate bezier animation curve, a minimum of 2 points is required\n");
        return;
    }
    const int32_t iterations = std::min(m_iterations, kAnimCurveIterationsMax);
    if (iterations >= 1) {
        // Each segment gets 2 × iterations samples; with 3 iterations t is 0, 1/6, ..., 5/6, and t
        // = 1 is covered by the next segment's start or the final sample.
        const int32_t m = 2 * iterations;
        const float step = 1.0f / static_cast<float>(m);
        m_samples.reserve(size_t(n - 1) * size_t(m) + 1);
        for (int32_t k = 0; k + 1 < n; ++k) {
            const CCurvePoint* from = points[size_t(k)];
            const CCurvePoint* to = points[size_t(k) + 1];
            const float p0x = from->m_x, p0y = from->m_value;
            // Handles are offsets from their point: the out handle of the segment start and the in
            // handle of its end give the two inner control points.
            const float p1x = p0x + from->m_handleOutX, p1y = p0y + from->m_handleOutY;
            const float p3x = to->m_x, p3y = to->m_value;
            const float p2x = p3x + to->m_handleInX, p2y = p3y + to->m_handleInY;
            for (int32_t j = 0; j < m; ++j) {
                const float t = static_cast<float>(j) * step;
                const float u = 1.0f - t;
                // Cubic Bernstein weights; at t 0 b0 is 1, so each segment starts exactly on its
                // point.
                const float b0 = u * u * u, b1 = 3.0f * u * u * t, b2 = 3.0f * u * t * t, b3 = t * t * t;
                m_samples.push_back({b0 * p0x + b1 * p1x + b2 * p2x + b3 * p3x, b0 * p0y + b1 * p1y + b2 * p2y + b3 * p3y});
            }
        }
    }
    m_samples.push_back({points[size_t(n) - 1]->m_x, points[size_t(n) - 1]->m_value});
}

float CAnimCurveChannel::Evaluate(float x)
{
    // The refresh's own first test, kept here so a current table costs no call.
    if (m_samples.empty() || m_lastSeenStamp < Sequence_GetChangeStamp())
        RefreshSamples();
    const int32_t count = int32_t(m_samples.size());
    if (count == 0)
        return 0.0f;
    if (count == 1)
        return m_samples[0].value;
    // x is read in the points' own units but only over 0 to 1.
    if (!(x >= 0.0f))
        x = 0.0f;   // also a NaN
    else if (x > 1.0f)
        x = 1.0f;
    const AnimCurveSample* s = m_samples.data();
    // Bisects until hi is lo + 1: for 5 samples with x between s[2].x and s[3].x, mid goes 2 (lo
    // becomes 2), then 3 (hi becomes 3), then 2 again and the loop stops at lo 2.
    int32_t lo = 0;
    int32_t hi = count - 1;
    int32_t mid = hi >> 1;
    while (mid != lo) {
        // Written as selects: a random x defeats branch prediction.
        const bool above = s[mid].x > x;
        hi = above ? mid : hi;
        lo = above ? lo : mid;
        mid = (lo + hi) >> 1;
    }
    // An x before the first sample keeps lo at 0 and one past the last gives lo count-2, so the
    // formula below extrapolates from the end pair.
    const AnimCurveSample& a = s[lo];
    const AnimCurveSample& b = s[lo + 1];
    // Equal x, as from doubled points or clamped catmull-rom samples, returns the first value and
    // avoids a zero division.
    if (a.x == b.x)
        return a.value;
    // For a (0.2, 1), b (0.4, 3) and x 0.3 the result is 1 + 2 × 0.5 = 2.
    return a.value + (b.value - a.value) * ((x - a.x) / (b.x - a.x));
}

// ---- curves ---------------------------------------------------------------------------------

CAnimCurve::CAnimCurve()
{
    m_kind = OBJECT_KIND_ANIMCURVE;
    SequenceProperty_InitClass(this, SEQCLASS_CURVE, "AnimationCurve", "AnimationCurvePrototype", kCurveRows,
                               int32_t(std::size(kCurveRows)));
}

CAnimCurve::~CAnimCurve()
{
    // Only outside collection and with deleting owners is the curve taken off the curve list and
    // its channels deleted.
    if (!m_collected && Sequence_OwnersDelete()) {
        CurveList_Remove(this);
        for (CAnimCurveChannel* channel : m_channels)
            SequenceObject_Delete(channel);
    }
    m_channels.clear();
    Sequence_FreeText(m_name);
    m_name = nullptr;
}

bool CAnimCurve::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    for (CAnimCurveChannel* channel : m_channels)
        GC_GreyObject(channel, false);
    return true;
}

void CAnimCurve::Free(bool keepMap)
{
    // A curve on the curve list is also a root, so the root is removed only when the list removal
    // reports it was there.
    if (CurveList_Remove(this))
        GC_RemoveRoot(this);
    CSequenceBaseClass::Free(keepMap);
}

void CAnimCurve::ClearWeakRefs()
{
    if (CurveList_Remove(this))
        GC_RemoveRoot(this);
    CSequenceBaseClass::ClearWeakRefs();
}

void CAnimCurve::Rebuild()
{
    // The stamp is read once, so every channel is tested against the curve's stamp from before the
    // loop, not one raised by an earlier channel.
    const int64_t s = m_modificationStamp;
    for (CAnimCurveChannel* channel : m_channels)
        if (channel->RefreshIfStale(s))
            m_modificationStamp = std::max(m_modificationStamp, channel->m_modificationStamp);
}

void CAnimCurve::SetChannels(CAnimCurveChannel* const* channels, int32_t count)
{
    ReplaceMembers(this, &m_channels, channels, count);
}

void CAnimCurve::SetName(const char* name)
{
    Sequence_FreeText(m_name);
    m_name = Sequence_CopyText(name);
}

void CurveList_RemoveCurve(CAnimCurve* curve)
{
    // A null curve or one not on the list is left alone.
    if (curve == nullptr || !CurveList_Remove(curve))
        return;
    // With the collector running, freeing is left to it once the root is gone; otherwise the curve
    // is deleted here.
    if (GC_IsEnabled())
        GC_RemoveRoot(curve);
    else
        SequenceObject_Delete(curve);
}
