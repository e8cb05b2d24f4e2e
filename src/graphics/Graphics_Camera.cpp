// Cameras and the camera manager (see Graphics_Camera.h).
#include "graphics/Graphics_Camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "foundation/Support_Matrix.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Code_ObjectSlots.h"
#include "script/JS_Object.h"
#include "vm/Script_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Layer_Scripts.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"

// The single manager behind every camera built-in. It is constructed during static start-up, and
// its constructor already grows the slot table to capacity 1.
CameraManager g_CM;
// Id of the camera that UpdateViewCameraSlots places in quick slot 0. A value of -1, or any value
// outside the table, leaves that quick slot null.
int DefaultCameraId = -1;

namespace {

constexpr float kDegToRad = 0.017453292f;

// Writes a 4 x 4 identity. In a flat array of 16 the diagonal falls on indices 0, 5, 10 and 15,
// which are exactly the indices with i % 5 == 0.
void Identity(float* m)
{
    for (int i = 0; i < 16; i++)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

bool IsMethod(const RValue& v)
{
    return Script_IsMethod(v);
}

// Appends v as four bytes, least significant first, so 0x01020304 becomes 04 03 02 01. Reader::S32
// reads them back in this order.
void PutS32(std::vector<uint8_t>& out, int32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

// Stores the float's bit pattern unchanged through PutS32, so a saved value reads back bit for
// bit, NaN included.
void PutF32(std::vector<uint8_t>& out, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    PutS32(out, int32_t(bits));
}

// The number written for a script slot. A method value cannot be stored as an index, so it is
// saved as -1 and loads back as no script.
int32_t ScriptIndexOf(const RValue& v)
{
    if (IsMethod(v))
        return -1;
    return ValueToInt32(v);
}

// A bounded little-endian reader over saved bytes.
struct Reader {
    const uint8_t* p;
    size_t left;
    // Reads one little-endian 32-bit value and advances. It returns false, with p and left
    // unchanged, when fewer than 4 bytes remain.
    bool S32(int32_t* v)
    {
        if (left < 4)
            return false;
        *v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        p += 4;
        left -= 4;
        return true;
    }
    bool F32(float* f)
    {
        int32_t bits;
        if (!S32(&bits))
            return false;
        std::memcpy(f, &bits, 4);
        return true;
    }
};

// Bytes of one saved camera record after its flag.
constexpr size_t kCameraRecordBytes = 4 + 6 * 64 + 9 * 4 + 4 + 3 * 4 + 4 + 4;

}  // namespace

// ---- the collector proxy ---------------------------------------------------------

// Keeps the method values of a camera's scripts alive: a collector root
// whose Mark greys the camera's three script values.
class Camera_GCProxy final : public VXObjectBase {
public:
    // The proxy takes its own object slot so the collector can find it. m_camera is a back pointer
    // that the camera and the manager null before letting go; after that, Mark greys nothing.
    explicit Camera_GCProxy(CCamera* camera) : VXObjectBase(0, VALUE_UNSET), m_camera(camera)
    {
        m_kind = OBJECT_KIND_CONTAINER;
        m_collectorSlot = AllocObjectSlot(this);
    }
    // Greys the three script values only when the base Mark reports the proxy as marked, and only
    // while it is still bound to a camera.
    bool Mark(uint32_t* visited, int32_t visitedBits) override
    {
        const bool marked = VXObjectBase::Mark(visited, visitedBits);
        if (marked && m_camera != nullptr) {
            GC_GreyValue(&m_camera->beginScript);
            GC_GreyValue(&m_camera->endScript);
            GC_GreyValue(&m_camera->updateScript);
        }
        return marked;
    }
    CCamera* m_camera;
};

// ---- CCamera ---------------------------------------------------------------------

CCamera::CCamera()
{
    // Every matrix starts as identity, so the inverses and products agree before any rebuild. The
    // script slots start at -1, which RunScript treats as no script.
    for (float* m : {projection, view, viewProjection, inverseProjection, inverseView, inverseViewProjection})
        Identity(m);
    SetReal(&beginScript, -1);
    SetReal(&endScript, -1);
    SetReal(&updateScript, -1);
}

// The proxy is unbound before it leaves the root set, so a later Mark cannot reach the freed
// camera.
CCamera::~CCamera()
{
    if (proxy != nullptr) {
        static_cast<Camera_GCProxy*>(proxy)->m_camera = nullptr;
        GC_RemoveRoot(proxy);
        proxy = nullptr;
    }
    ReleaseScripts();
}

// Each slot's reference is released before the slot is reset to -1, so no method value is held
// past this call.
void CCamera::ReleaseScripts()
{
    ReleaseValue(&beginScript);
    ReleaseValue(&endScript);
    ReleaseValue(&updateScript);
    SetReal(&beginScript, -1);
    SetReal(&endScript, -1);
    SetReal(&updateScript, -1);
}

// Must run after any change to the view or projection. viewProjection is view times projection,
// and its inverse falls back to identity when singular. is2D holds only when every listed
// projection and view entry is zero; a non-zero projection[11] alone clears it.
void CCamera::RecomputeProducts()
{
    Matrix_Multiply(viewProjection, view, projection);
    if (!Matrix_Invert(inverseViewProjection, viewProjection))
        Identity(inverseViewProjection);
    // Row-major m[row * 4 + col].
    is2D = projection[11] == 0 && projection[4] == 0 && projection[8] == 0 && projection[1] == 0 &&
           projection[9] == 0 && projection[2] == 0 && projection[6] == 0 && view[2] == 0 && view[6] == 0;
}

// Copies 16 floats. A singular matrix gets an identity inverse instead of an undefined one, and
// then the products are recomputed.
void CCamera::SetViewMat(const float* m)
{
    std::memcpy(view, m, sizeof view);
    if (!Matrix_Invert(inverseView, view))
        Identity(inverseView);
    RecomputeProducts();
}

// The projection counterpart of SetViewMat, with the same identity fallback for a singular matrix.
void CCamera::SetProjMat(const float* m)
{
    std::memcpy(projection, m, sizeof projection);
    if (!Matrix_Invert(inverseProjection, projection))
        Identity(inverseProjection);
    RecomputeProducts();
}

// Looks from z = -16000 at (cx, cy) on the z = 0 plane. The depth range 0 to 32000 from the eye
// therefore covers z from -16000 to 16000. The up vector turns by -angle, so an angle of 90 gives
// up (-1, 0). viewChanged is cleared because the matrices now match the rectangle.
void CCamera::RebuildOrtho(float cx, float cy)
{
    const float a = angle * kDegToRad;
    const float eye[3] = {cx, cy, -16000.0f}, at[3] = {cx, cy, 0.0f}, up[3] = {std::sin(-a), std::cos(-a), 0.0f};
    float v[16], p[16];
    Matrix_LookAt(v, eye, at, up);
    Matrix_Ortho(p, viewWidth, viewHeight, 0.0f, 32000.0f);
    SetViewMat(v);
    SetProjMat(p);
    viewChanged = false;
}

// Works like RebuildOrtho, but the eye sits viewWidth units back and the projection is
// perspective. A zero width passes 0 as the aspect argument instead of dividing by zero.
void CCamera::RebuildPerspective(float cx, float cy)
{
    const float a = angle * kDegToRad;
    const float eye[3] = {cx, cy, -viewWidth}, at[3] = {cx, cy, 0.0f}, up[3] = {std::sin(-a), std::cos(-a), 0.0f};
    float v[16], p[16];
    Matrix_LookAt(v, eye, at, up);
    Matrix_Perspective(p, 1.0f, viewWidth != 0 ? -viewHeight / viewWidth : 0.0f, 1.0f, 32000.0f);
    SetViewMat(v);
    SetProjMat(p);
    viewChanged = false;
}

// Rebuilds around the rectangle's centre; for example, x 100 and width 640 give cx 420. The
// current projection chooses the kind: a non-zero projection[11] stays perspective, anything else
// becomes orthographic.
void CCamera::RebuildFromView()
{
    const float cx = viewX + viewWidth / 2, cy = viewY + viewHeight / 2;
    if (projection[11] != 0.0f)
        RebuildPerspective(cx, cy);
    else
        RebuildOrtho(cx, cy);
}

// When TargetYFlip is anything but -1, negates index 1 of every row, which is the whole second
// column. The stored projection itself stays unflipped.
void CCamera::TargetProjection(float* out) const
{
    std::memcpy(out, projection, sizeof projection);
    if (TargetYFlip != -1)
        for (int r = 0; r < 4; r++)
            out[r * 4 + 1] = -out[r * 4 + 1];
}

// Rebuilds first if the rectangle changed. The core gets the unflipped matrices for its view
// state, but the render projection it is given is the flipped one.
void CCamera::ApplyMatrices()
{
    if (viewChanged)
        RebuildFromView();
    GR_Core_ViewFromMatrices(view, projection, inverseView, inverseViewProjection);
    float p[16];
    TargetProjection(p);
    GR_Core_SetMatrix(MATRIX_VIEW, view);
    GR_Core_SetMatrix(MATRIX_PROJECTION, p);
    GR_Core_MarkMatricesDirty();
}

// A target from 0 to 99999 is an object index; a larger target is an instance id. Excluded
// instances never count.
bool View_FollowTarget(int32_t target, float w, float h, float borderX, float borderY, float speedX, float speedY,
                       float* x, float* y)
{
    if (target < 0)
        return false;
    CInstance* inst = nullptr;
    if (target > 99999) {
        inst = InstanceIdMap_Find(target);
        if (inst != nullptr && (inst->m_instFlags & IF_EXCLUDED) != 0)
            inst = nullptr;
    } else if (CGameObject* object = Object_Get(target)) {
        for (SLinkedListNode* n = object->m_instances.head; n != nullptr; n = n->next)
            if (n->item != nullptr && (n->item->m_instFlags & IF_EXCLUDED) == 0) {
                inst = n->item;
                break;
            }
    }
    if (inst == nullptr)
        return false;
    // A stale bounding box is recomputed by the geometry unit when it exists;
    // following reads only the position.
    const float tx = std::floor(inst->i_x), ty = std::floor(inst->i_y);
    // Works per axis. When the borders cover the whole view (2 * border >= size), the target is
    // centred. Otherwise the view moves only as far as needed: with size 640, border 32, pos 0 and
    // target 700, 732 > 640, so the new pos is 700 + 32 - 640 = 92.
    auto follow = [](float t, float pos, float size, float border) {
        if (2 * border >= size)
            return t - size / 2;
        if (t - border < pos)
            return t - border;
        if (t + border > pos + size)
            return t + border - size;
        return pos;
    };
    // Negative positions are cut to 0 first, and the room clamp runs afterwards. A view wider than
    // the room therefore ends at a negative position.
    float nx = std::max(0.0f, follow(tx, *x, w, borderX));
    float ny = std::max(0.0f, follow(ty, *y, h, borderY));
    int rw, rh;
    if (GR_RoomSeam_CurrentSize(&rw, &rh)) {
        if (nx + w > float(rw))
            nx = float(rw) - w;
        if (ny + h > float(rh))
            ny = float(rh) - h;
    }
    // Speed limits apply last: with speed 4 and an old x of 0, the 92 above becomes 4. A negative
    // speed skips the limit.
    if (speedX >= 0)
        nx = std::clamp(nx, *x - speedX, *x + speedX);
    if (speedY >= 0)
        ny = std::clamp(ny, *y - speedY, *y + speedY);
    *x = nx;
    *y = ny;
    return true;
}

// A set update script replaces following entirely; only RunScript's false (no script) lets the
// target be followed. The last check catches a script or setter that moved the rectangle.
void CCamera::Update()
{
    if (!RunScript(updateScript) &&
        View_FollowTarget(target, viewWidth, viewHeight, borderX, borderY, speedX, speedY, &viewX, &viewY))
        RebuildFromView();
    if (viewChanged)
        RebuildFromView();
}

// Returns false only for a non-method -1. For the call, the current event object is the camera id,
// and it is restored afterwards. A numbered script is skipped when there is no scratch instance
// (before the first room start), yet the call still reports true.
bool CCamera::RunScript(const RValue& value)
{
    if (!IsMethod(value) && ValueToInt32(value) == -1)
        return false;
    const int32_t savedEventObject = g_CurrentEventObject;
    g_CurrentEventObject = id;
    RValue result;
    SetUndefined(&result);
    CInstance* self = g_CM.ScratchInstance();
    if (IsMethod(value)) {
        InvokeMethodObject(self, &result, value, 0, nullptr);
    } else if (self != nullptr) {
        ExecuteScript(ValueToInt32(value), self, self, 0, &result, nullptr);
    }
    ReleaseValue(&result);
    g_CurrentEventObject = savedEventObject;
    return true;
}


// Validates first, so a bad value leaves the slot unchanged. The proxy is created on the first
// method value and is kept while the camera lives. The old value is released before the copy, and
// the write barrier records the new object as referenced from the proxy.
void CCamera::SetScript(RValue* slot, const RValue& value, const char* name)
{
    if (!CheckScriptRef(value, name))
        return;
    if (IsMethod(value) && proxy == nullptr) {
        proxy = new Camera_GCProxy(this);
        GC_AddRoot(proxy);
    }
    if (proxy != nullptr)
        PushContextStack(proxy);
    ReleaseValue(slot);
    CopyValue(slot, &value);
    if (proxy != nullptr) {
        if (ValueKind(value) == VALUE_OBJECT && value.pObj != nullptr)
            GC_WriteBarrier(proxy, value.pObj);
        PopContextStack(1);
    }
}

void CCamera::SetBeginScript(const RValue& value)
{
    SetScript(&beginScript, value, "camera_set_begin_script");
}

void CCamera::SetEndScript(const RValue& value)
{
    SetScript(&endScript, value, "camera_set_end_script");
}

void CCamera::SetUpdateScript(const RValue& value)
{
    SetScript(&updateScript, value, "camera_set_update_script");
}

// Copies only the matrices, the view rectangle and the angle. Speeds, borders, target, scripts, id
// and flags stay the receiver's own, and is2D is not recomputed.
void CCamera::CopyFrom(const CCamera& o)
{
    std::memcpy(projection, o.projection, sizeof projection);
    std::memcpy(view, o.view, sizeof view);
    std::memcpy(viewProjection, o.viewProjection, sizeof viewProjection);
    std::memcpy(inverseProjection, o.inverseProjection, sizeof inverseProjection);
    std::memcpy(inverseView, o.inverseView, sizeof inverseView);
    std::memcpy(inverseViewProjection, o.inverseViewProjection, sizeof inverseViewProjection);
    viewX = o.viewX;
    viewY = o.viewY;
    viewWidth = o.viewWidth;
    viewHeight = o.viewHeight;
    angle = o.angle;
}

// Writes exactly kCameraRecordBytes, 4 bytes per field: id, six matrices of 16 floats, nine
// floats, the target, three script indices and two flags. Deserialise reads them in this order.
void CCamera::Serialise(std::vector<uint8_t>& out) const
{
    PutS32(out, id);
    for (const float* m : {projection, view, viewProjection, inverseProjection, inverseView, inverseViewProjection})
        for (int i = 0; i < 16; i++)
            PutF32(out, m[i]);
    for (float f : {viewX, viewY, viewWidth, viewHeight, speedX, speedY, borderX, borderY, angle})
        PutF32(out, f);
    PutS32(out, target);
    PutS32(out, ScriptIndexOf(beginScript));
    PutS32(out, ScriptIndexOf(endScript));
    PutS32(out, ScriptIndexOf(updateScript));
    PutS32(out, is2D ? 1 : 0);
    PutS32(out, viewChanged ? 1 : 0);
}

// ---- CameraManager ---------------------------------------------------------------

CameraManager::CameraManager()
{
    // Capacity starts at 1, so Place's doubling always has a non-zero base.
    Grow(1);
}

CameraManager::~CameraManager()
{
    // Static destruction: the collector and its roots may be gone; free the
    // records without touching them.
    for (int i = 0; i < capacity; i++)
        if (slots[i] != nullptr && slots[i]->proxy != nullptr) {
            static_cast<Camera_GCProxy*>(slots[i]->proxy)->m_camera = nullptr;
            slots[i]->proxy = nullptr;
        }
    delete[] slots;
}

// The () zeroes the new array, so slots past the old capacity read as empty. The copy runs over
// the old capacity, so the new size must be at least that large.
void CameraManager::Grow(int newCapacity)
{
    auto* grown = new CCamera*[size_t(newCapacity)]();
    for (int i = 0; i < capacity; i++)
        grown[i] = slots[i];
    delete[] slots;
    slots = grown;
    capacity = newCapacity;
}

// With id -1, takes the first empty slot at or after startIndex, or else appends at the old
// capacity and doubles it (capacity 2 with both slots used gives id 2 and capacity 4). A given id
// replaces any camera already there. A far id grows the table to id + 16 (capacity 4, id 20 gives
// 36); a near one doubles it (id 5 gives 8).
void CameraManager::Place(CCamera* camera, int id)
{
    if (id < 0) {
        for (int i = std::max(0, startIndex); i < capacity; i++)
            if (slots[i] == nullptr) {
                id = i;
                break;
            }
        if (id < 0) {
            id = capacity;
            Grow(capacity * 2);
        }
    } else {
        if (id >= capacity)
            Grow(id < capacity * 2 ? capacity * 2 : id + 16);
        if (slots[id] != nullptr)
            DestroyCamera(id);
    }
    slots[id] = camera;
    camera->id = id;
    lastFound = id;
}

CCamera* CameraManager::CreateCamera()
{
    auto* camera = new CCamera();
    Place(camera, -1);
    return camera;
}

// Tries three lookups in order: the last hit, the nine quick slots (which may hold any id), and
// then direct indexing. A miss at the last step leaves lastFound unchanged.
CCamera* CameraManager::GetCamera(int id)
{
    if (lastFound >= 0 && lastFound < capacity && slots[lastFound] != nullptr && slots[lastFound]->id == id)
        return slots[lastFound];
    for (CCamera* c : quick)
        if (c != nullptr && c->id == id)
            return c;
    if (id < 0 || id >= capacity)
        return nullptr;
    if (slots[id] != nullptr)
        lastFound = id;
    return slots[id];
}

CCamera* CameraManager::SetActiveCamera(int id)
{
    active = GetCamera(id);
    return active;
}

// Clears every reference the manager holds before the delete: active, temp, the slot, the cache
// and the quick slots. The surface side then forgets the id, and the quick slots are rebuilt from
// the room.
void CameraManager::DestroyCamera(int id)
{
    CCamera* camera = id >= 0 ? GetCamera(id) : nullptr;
    if (camera == nullptr)
        return;
    if (active == camera)
        active = nullptr;
    if (temp == camera)
        temp = nullptr;
    slots[camera->id] = nullptr;
    if (lastFound == camera->id)
        lastFound = -1;
    for (CCamera*& q : quick)
        if (q == camera)
            q = nullptr;
    GR_Surface_ForgetCamera(id);
    delete camera;
    UpdateViewCameraSlots();
}

// Created lazily and kept until destroyed or cleared. DestroyCamera resets it, so the next call
// makes a new one.
CCamera* CameraManager::GetTempCamera()
{
    if (temp == nullptr)
        temp = CreateCamera();
    return temp;
}

// Slot 0 is the default camera and slots 1 to 8 are the cameras of views 0 to 7. An id outside the
// table gives null. Without a room, the slots stay as they were.
void CameraManager::UpdateViewCameraSlots()
{
    const GraphicsRoom* room = GR_RoomSeam_Current();
    if (room == nullptr)
        return;
    CCamera* def = nullptr;
    if (DefaultCameraId >= 0 && DefaultCameraId < capacity)
        def = slots[DefaultCameraId];
    quick[0] = def;
    for (int v = 0; v < 8; v++) {
        const int cid = room->views[v].cameraId;
        quick[v + 1] = cid >= 0 && cid < capacity ? slots[cid] : nullptr;
    }
}

// Deletes every camera directly, without DestroyCamera, so no surface bookkeeping runs. The
// capacity is kept, and later cameras reuse the freed slots.
void CameraManager::Clear()
{
    for (CCamera*& q : quick)
        q = nullptr;
    for (int i = 0; i < capacity; i++) {
        delete slots[i];
        slots[i] = nullptr;
    }
    active = nullptr;
    temp = nullptr;
    lastFound = -1;
    DropInstance(&scratch);
    // The layer script host goes with the world it ran in.
    Layer_DeleteScriptHost();
}

// A null slot is a no-op. The pointer is always nulled, so the same instance is never dropped
// twice.
void CameraManager::DropInstance(CInstance** slot)
{
    if (*slot == nullptr)
        return;
    GC_RemoveRoot(*slot);
    // Deleted at once while the collector is off, else left to it.
    if (!GC_IsEnabled())
        delete *slot;
    *slot = nullptr;
}

// Copies the source's description and scripts through the setters, so script validation and the
// proxy apply to the clone as well. SetViewMat and SetProjMat copy the matrices and recompute the
// inverses. Returns null for an unknown id.
CCamera* CameraManager::CloneCamera(int id)
{
    CCamera* source = GetCamera(id);
    if (source == nullptr)
        return nullptr;
    CCamera* c = CreateCamera();
    c->viewX = source->viewX;
    c->viewY = source->viewY;
    c->viewWidth = source->viewWidth;
    c->viewHeight = source->viewHeight;
    c->speedX = source->speedX;
    c->speedY = source->speedY;
    c->borderX = source->borderX;
    c->borderY = source->borderY;
    c->angle = source->angle;
    c->target = source->target;
    c->SetBeginScript(source->beginScript);
    c->SetEndScript(source->endScript);
    c->SetUpdateScript(source->updateScript);
    c->SetViewMat(source->view);
    c->SetProjMat(source->projection);
    c->roomOwned = true;
    c->heldByPersistentRoom = source->heldByPersistentRoom;
    return c;
}

// The integer room fields become floats. The angle is 0 and the build is orthographic around the
// centre: x 0, w 640, y 0, h 480 give (320, 240). This camera is not marked roomOwned.
CCamera* CameraManager::CreateFromRoomView(int x, int y, int w, int h, int sx, int sy, int bx, int by, int object)
{
    CCamera* c = CreateCamera();
    c->viewX = float(x);
    c->viewY = float(y);
    c->viewWidth = float(w);
    c->viewHeight = float(h);
    c->speedX = float(sx);
    c->speedY = float(sy);
    c->borderX = float(bx);
    c->borderY = float(by);
    c->angle = 0;
    c->target = object;
    c->RebuildOrtho(c->viewX + c->viewWidth / 2, c->viewY + c->viewHeight / 2);
    return c;
}

// The scratch instance serves as self for numbered camera scripts. It is made once and rooted, so
// the collector keeps it while the room runs.
void CameraManager::OnRoomStart()
{
    if (scratch == nullptr) {
        scratch = new CInstance(0, 0, 0, -1, false);
        GC_AddRoot(scratch);
    }
    UpdateViewCameraSlots();
}

// Room-owned cameras in slots below startIndex are not destroyed here, nor are those held by a
// persistent room. The quick slots are emptied as well.
void CameraManager::OnRoomEnd()
{
    DropInstance(&scratch);
    for (int i = std::max(0, startIndex); i < capacity; i++)
        if (slots[i] != nullptr && slots[i]->roomOwned && !slots[i]->heldByPersistentRoom)
            DestroyCamera(i);
    for (CCamera*& q : quick)
        q = nullptr;
}

// Writes the capacity, then for each slot either a 0 flag, or a 1 flag followed by the camera
// record.
void CameraManager::Serialise(std::vector<uint8_t>& out) const
{
    PutS32(out, capacity);
    for (int i = 0; i < capacity; i++) {
        if (slots[i] == nullptr) {
            PutS32(out, 0);
        } else {
            PutS32(out, 1);
            slots[i]->Serialise(out);
        }
    }
}

// Each entry needs at least its 4-byte flag, so a count whose flags could not fit is refused
// before anything is allocated.
bool CameraManager::Deserialise(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    int32_t count;
    if (!r.S32(&count) || count < 0 || count > kMaxCameraSlots || size_t(count) * 4 > r.left)
        return false;
    // Parse everything first: a bad record leaves the cameras as they were.
    std::vector<CCamera*> loaded;
    bool ok = true;
    std::vector<bool> seen;
    for (int32_t e = 0; e < count && ok; e++) {
        int32_t flag;
        if (!r.S32(&flag)) {
            ok = false;
            break;
        }
        if (flag == 0)
            continue;
        // After this check the whole 448-byte record (4 + 384 + 36 + 4 + 12 + 8) is present, so
        // the unchecked reads below cannot run short.
        if (r.left < kCameraRecordBytes) {
            ok = false;
            break;
        }
        auto* c = new CCamera();
        int32_t id;
        r.S32(&id);
        // Each id is checked against the limit and against the ids already seen in this record, so
        // two records cannot claim one slot.
        if (id < 0 || id >= kMaxCameraSlots || (size_t(id) < seen.size() && seen[size_t(id)])) {
            delete c;
            ok = false;
            break;
        }
        if (size_t(id) >= seen.size())
            seen.resize(size_t(id) + 1, false);
        seen[size_t(id)] = true;
        c->id = id;
        for (float* m : {c->projection, c->view, c->viewProjection, c->inverseProjection, c->inverseView,
                         c->inverseViewProjection})
            for (int i = 0; i < 16; i++)
                r.F32(&m[i]);
        for (float* f : {&c->viewX, &c->viewY, &c->viewWidth, &c->viewHeight, &c->speedX, &c->speedY, &c->borderX,
                         &c->borderY, &c->angle})
            r.F32(f);
        int32_t v = -1;
        // Loaded script indices become plain numbers; a method that was saved as -1 comes back as
        // no script.
        r.S32(&c->target);
        r.S32(&v);
        SetReal(&c->beginScript, v);
        r.S32(&v);
        SetReal(&c->endScript, v);
        r.S32(&v);
        SetReal(&c->updateScript, v);
        r.S32(&v);
        c->is2D = v != 0;
        r.S32(&v);
        c->viewChanged = v != 0;
        loaded.push_back(c);
    }
    if (!ok) {
        for (CCamera* c : loaded)
            delete c;
        return false;
    }
    // The old cameras are destroyed only after the whole record has parsed. Place then grows the
    // table as needed for each loaded id.
    for (int i = 0; i < capacity; i++)
        if (slots[i] != nullptr)
            DestroyCamera(i);
    for (CCamera* c : loaded)
        Place(c, c->id);
    return true;
}

// Leaves an empty manager whose capacity stays what it was.
bool Camera_Init()
{
    g_CM.Clear();
    return true;
}
