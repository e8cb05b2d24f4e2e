// Animation curves: a curve is a named set of channels, a channel a list of
// points (x, value) with an interpolation type. Scripts evaluate a channel at
// a position and parameter tracks copy its sample table, a piecewise-linear
// approximation built from the points and rebuilt lazily when a point
// changes.
//
// Invariants:
// - an empty sample table means "not built"; the type, iterations and points
//   setters empty it, and a point's setter stamps the point, so the next use
//   of the channel sees a point newer than the table and rebuilds it;
// - the table is built from the points sorted by x (stable, so ascending
//   points give the table of their stored order) and ascends in x, which the
//   evaluation's bisection relies on;
// - sampling takes at most kAnimCurveIterationsMax iterations per span,
//   whatever the data or a script asked for;
// - a registered curve (index >= 0) is in the curve registry at that slot and
//   a collector root while the collector is on; curves embedded in keys are
//   owned by their key and have index -1.
//
// Main thread only; the catmull-rom scratch buffer is one global, so
// sampling is not re-entrant.
#pragma once

#include <cstdint>
#include <vector>

#include "sequence/Sequence_Object.h"

enum AnimCurveType : int32_t {
    ANIMCURVE_LINEAR = 0,
    ANIMCURVE_CATMULLROM = 1,
    ANIMCURVE_BEZIER = 2,   // any other value samples as linear
};

constexpr int32_t kAnimCurveIterationsDefault = 16;
constexpr int32_t kAnimCurveIterationsMax = 4096;

struct AnimCurveSample {
    float x;
    float value;
};

class CCurvePoint : public CSequenceBaseClass {
public:
    CCurvePoint();

    float m_x = 0.0f;
    float m_value = 0.0f;
    // Bezier handles, relative to the point: in towards the previous point,
    // out towards the next.
    float m_handleInX = 0.0f;
    float m_handleInY = 0.0f;
    float m_handleOutX = 0.0f;
    float m_handleOutY = 0.0f;
};

class CAnimCurveChannel : public CSequenceBaseClass {
public:
    CAnimCurveChannel();
    ~CAnimCurveChannel() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    void Rebuild() override;

    // The value at x (clamped to [0, 1]); 0 without samples, the one
    // sample's value with one.
    float Evaluate(float x);
    // The table brought up to date.
    const AnimCurveSample* GetSamples(int32_t* count);
    // Builds the table when it is empty or a point changed since.
    void RefreshSamples();
    // Builds the table now.
    void BuildSamples();
    // Replaces the points (each passes the write barrier); while owners
    // delete, the old points not among the new ones are deleted.
    void SetPoints(CCurvePoint* const* points, int32_t count);
    void SetName(const char* name);

    char* m_name = nullptr;   // owned
    int32_t m_type = ANIMCURVE_LINEAR;
    int32_t m_iterations = kAnimCurveIterationsDefault;
    std::vector<CCurvePoint*> m_points;
    std::vector<AnimCurveSample> m_samples;

private:
    void BuildCatmullRom(const std::vector<CCurvePoint*>& points);
    void BuildBezier(const std::vector<CCurvePoint*>& points);
};

class CAnimCurve : public CSequenceBaseClass {
public:
    CAnimCurve();
    ~CAnimCurve() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    void Free(bool keepMap) override;
    void ClearWeakRefs() override;
    void Rebuild() override;

    // Replaces the channels (each passes the write barrier); while owners
    // delete, the old channels not among the new ones are deleted.
    void SetChannels(CAnimCurveChannel* const* channels, int32_t count);
    void SetName(const char* name);

    int32_t m_index = -1;
    char* m_name = nullptr;  // owned
    std::vector<CAnimCurveChannel*> m_channels;
    bool m_loadedFromDataFile = false;
};

// The catmull-rom knot after `knot` for the segment a-b: knot + |ab|^power,
// a squared distance of exactly 0 counting as 0.0001.
double CatmullRom_NextKnot(double knot, float ax, float ay, float bx, float by, double power);

// Removes the curve from the registry when it is listed there, then releases
// it (unrooted while the collector is on, else deleted). Nothing for an
// unlisted or null curve.
void CurveList_RemoveCurve(CAnimCurve* curve);
