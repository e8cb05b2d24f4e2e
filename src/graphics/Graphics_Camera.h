// Cameras and the camera manager.
//
// A camera (CCamera) owns a view and a projection matrix (with their
// inverses and products) and the 2D description they are built from: a view
// rectangle in room units, an angle, a follow target with borders and speed
// limits, and three optional scripts (begin, end, update). The one
// CameraManager keeps every camera in a table of slots whose index is the
// camera id (capacity 1, doubled when full), plus nine quick slots (the
// default camera, then the cameras of the current room's eight views).
//
// Invariants: slots[c->id] == c for every placed camera; a camera whose
// scripts hold a method value has a Camera_GCProxy registered as a collector
// root, whose Mark greys the three script values, so the collector keeps
// those methods alive; destroying the camera unbinds and unregisters it.
// viewChanged means the matrices lag the view rectangle: the next update,
// apply or matrix query rebuilds them.
//
// Saved cameras are outside input: Deserialise checks every id and count
// against a limit and the bytes left, and replaces the cameras only once
// the whole record parsed. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "script/Code_Value.h"

class CCamera;
class CInstance;

// The largest camera table a save may ask for.
constexpr int32_t kMaxCameraSlots = 1 << 16;

class CCamera {
public:
    CCamera();
    ~CCamera();
    CCamera(const CCamera&) = delete;
    CCamera& operator=(const CCamera&) = delete;

    void RebuildFromView();
    void RebuildOrtho(float cx, float cy);
    void RebuildPerspective(float cx, float cy);
    void SetViewMat(const float* m);
    void SetProjMat(const float* m);
    void ApplyMatrices();
    void Update();
    bool RunScript(const RValue& value);
    bool RunBeginScript() { return RunScript(beginScript); }
    bool RunEndScript() { return RunScript(endScript); }
    // Each raises "<name> :: invalid script reference" for a value that is
    // neither a number kind nor a callable method.
    void SetBeginScript(const RValue& value);
    void SetEndScript(const RValue& value);
    void SetUpdateScript(const RValue& value);
    void CopyFrom(const CCamera& other);
    // The projection the back end receives: y flipped for the window.
    void TargetProjection(float* out) const;
    bool Is2D() const { return is2D; }
    int GetID() const { return id; }
    bool GetViewChanged() const { return viewChanged; }

    void Serialise(std::vector<uint8_t>& out) const;

    VXObjectBase* proxy = nullptr;
    float projection[16], view[16], viewProjection[16];
    float inverseProjection[16], inverseView[16], inverseViewProjection[16];
    float viewX = 0, viewY = 0, viewWidth = 0, viewHeight = 0;
    float speedX = 0, speedY = 0;
    float borderX = 0, borderY = 0;
    float angle = 0;
    int32_t target = -1;
    int32_t id = -1;
    RValue beginScript, endScript, updateScript;
    bool is2D = true;
    bool viewChanged = false;
    bool roomOwned = false;
    bool heldByPersistentRoom = false;

private:
    void SetScript(RValue* slot, const RValue& value, const char* name);
    void RecomputeProducts();
    void ReleaseScripts();
    friend class CameraManager;
};


class CameraManager {
public:
    CameraManager();
    ~CameraManager();

    CCamera* CreateCamera();
    CCamera* GetCamera(int id);
    CCamera* GetActiveCamera() const { return active; }
    CCamera* SetActiveCamera(int id);
    void DestroyCamera(int id);
    CCamera* GetTempCamera();
    void UpdateViewCameraSlots();
    void Clear();
    CCamera* CloneCamera(int id);
    // A camera over a room definition's view record.
    CCamera* CreateFromRoomView(int x, int y, int w, int h, int speedX, int speedY, int borderX, int borderY,
                                int object);
    void OnRoomStart();
    void OnRoomEnd();

    void Serialise(std::vector<uint8_t>& out) const;
    // False (cameras untouched) for a record that is short, names a negative
    // or too large count or id, or repeats an id.
    bool Deserialise(const uint8_t* data, size_t size);

    int Capacity() const { return capacity; }
    int StartIndex() const { return startIndex; }
    void SetStartIndex(int index) { startIndex = index; }
    int LastFound() const { return lastFound; }
    CInstance* ScratchInstance() const { return scratch; }

private:
    void Place(CCamera* camera, int id);
    void DropInstance(CInstance** slot);
    void Grow(int newCapacity);

    CCamera* active = nullptr;
    CInstance* scratch = nullptr;
    CCamera** slots = nullptr;
    CCamera* quick[9] = {};
    int capacity = 0;
    int startIndex = 0;
    int lastFound = -1;
    CCamera* temp = nullptr;
};

extern CameraManager g_CM;
extern int DefaultCameraId;

// View following, shared by cameras and the views of rooms without cameras:
// finds the followed instance (target above 99999 an instance id, else the
// first usable instance of that object), moves (x, y) to keep it inside the
// borders, clamps to the current room and limits each move to the speeds
// (negative: unlimited). False, position untouched, when nothing is followed.
bool View_FollowTarget(int32_t target, float w, float h, float borderX, float borderY, float speedX, float speedY,
                       float* x, float* y);

// Start-up row: an empty manager (capacity 1).
bool Camera_Init();
// The camera and view built-ins.
void Camera_RegisterBuiltins();
