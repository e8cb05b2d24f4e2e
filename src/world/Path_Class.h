// Paths: CPath, a list of control points {x, y, speed} from which a polyline
// is computed (the points themselves, or quadratic curves through the
// midpoints of consecutive points), open or closed, with the cumulative
// length at every computed point. The path table (Path_Main) holds them by
// index; slots may be empty.
//
// Invariant: the computed points and the length are always in step with
// the points and settings; every changing operation recomputes them at once.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct PathPoint {
    float x, y, speed;
};
struct PathComputedPoint {
    float x, y, speed, length;
};

class CPath {
public:
    CPath() = default;
    ~CPath();
    CPath(const CPath&) = delete;
    CPath& operator=(const CPath&) = delete;

    void SetKind(int32_t kind);
    void SetClosed(bool closed);
    void SetPrecision(int32_t precision);
    int32_t AddPoint(float x, float y, float speed);
    void InsertPoint(int32_t index, float x, float y, float speed);
    void ChangePoint(int32_t index, float x, float y, float speed);
    void DeletePoint(int32_t index);
    void Clear();
    // Replaces the points by count points in one go (one recomputation).
    void SetPoints(const PathPoint* points, int32_t count);
    void Assign(const CPath* source);
    void Append(const CPath* source);
    void Reverse();
    void Shift(float dx, float dy);
    void Mirror();
    void Flip();
    void Rotate(float degrees);
    void Rescale(float sx, float sy);
    // {0, 0, 1} out of range.
    PathPoint GetPoint(int32_t index) const;
    // x, y and speed at t along the polyline.
    PathPoint GetPosition(float t) const;
    float GetX(float t) const { return GetPosition(t).x; }
    float GetY(float t) const { return GetPosition(t).y; }
    float GetSpeed(float t) const { return GetPosition(t).speed; }
    void GetCenter(float* x, float* y) const;

    float Length() const { return m_length; }
    int32_t Count() const { return m_count; }
    int32_t Kind() const { return m_kind; }
    bool Closed() const { return m_closed != 0; }
    int32_t Precision() const { return m_precision; }
    int32_t ComputedCount() const { return m_computedCount; }
    const PathComputedPoint* Computed() const { return m_computed; }
    const PathPoint* Points() const { return m_points; }

    // Settings as stored by the loader (kind and precision unchecked apart
    // from what the recomputation tolerates).
    void LoadSettings(int32_t kind, bool closed, int32_t precision);

private:
    void Compute();
    void ComputeStraight();
    void ComputeSmooth();
    void Subdivide(int32_t depth, PathComputedPoint s, PathComputedPoint m, PathComputedPoint e);
    void AddComputed(float x, float y, float speed);
    void ComputeLengths();
    void Transform(void (*fn)(float* x, float* y, const float* args), const float* args);

    int32_t m_capacity = 0;
    PathPoint* m_points = nullptr;
    int32_t m_computedCapacity = 0;
    PathComputedPoint* m_computed = nullptr;
    int32_t m_count = 0;
    int32_t m_kind = 0;
    uint8_t m_closed = 1;
    int32_t m_precision = 4;
    int32_t m_computedCount = 0;
    float m_length = 0;
};

// ---- the path table (Path_Main) ----------------------------------------------------------

void Path_Init();
// Reads the PATH payload; every offset and count is checked against the file
// (CodeLoad_Fail on a bad chunk).
bool Path_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize);
void Path_Free();
int32_t Path_Count();
int32_t Path_CountLoaded();
bool Path_Exists(int32_t index);
CPath* Path_Find(int32_t index);
const char* Path_GetName(int32_t index);
int32_t Path_FindByName(const char* name);
int32_t Path_Add();
bool Path_Delete(int32_t index);
int32_t Path_Duplicate(int32_t index);
// Raises "ERROR: Can not assign a path to itself!" for equal indices.
bool Path_Assign(int32_t destination, int32_t source);
// The core of draw_path: a line strip through the whole path.
void Path_Draw(const CPath* path, bool absolute, float x, float y);
