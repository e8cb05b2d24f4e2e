/*
 * Implements the room hook tables and their in-tree defaults: each entry point calls its hook when
 * one is installed and otherwise does the default work itself. Default cameras live in a vector
 * indexed by id, with RoomCamera_LastId and the start index kept alongside it. RoomCamera_FreeAll
 * empties that table and resets both values. Every collision-tree call is counted in
 * RoomCollisionRecorder before it is dispatched.
 */
#include "world/Room_Seams.h"

#include <vector>

#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Collision_Tree.h"
#include "world/World_Seams.h"

RoomBackgroundHooksT RoomBackgroundHooks;
RoomPhysicsHooksT RoomPhysicsHooks;
RoomSequenceHooksT RoomSequenceHooks;
RoomRollbackT RoomRollback;
RoomCollisionHooksT RoomCollisionHooks;
RoomCollisionRecord RoomCollisionRecorder;
RoomGeometryHooksT RoomGeometryHooks;
RoomShellHooksT RoomShellHooks;
RoomCameraHooksT RoomCameraHooks;

// ---- cameras ---------------------------------------------------------------------------------------

namespace {

// A camera's id is its index here; a destroyed camera leaves a null slot, so later ids never shift
// and are not reused until RoomCamera_FreeAll.
std::vector<RoomCamera*> g_cameras;
int32_t g_lastCamera = -1;
int32_t g_cameraStart = 0;

// The new id is the table size before the push: with two cameras stored, the next one gets id 2.
int32_t StoreCamera(RoomCamera* camera)
{
    const int32_t id = static_cast<int32_t>(g_cameras.size());
    g_cameras.push_back(camera);
    g_lastCamera = id;
    return id;
}

} // namespace

int32_t RoomCamera_Create(float x, float y, float width, float height, int32_t speedX, int32_t speedY,
                          int32_t borderX, int32_t borderY, int32_t target)
{
    if (RoomCameraHooks.create != nullptr)
        return g_lastCamera = RoomCameraHooks.create(x, y, width, height, speedX, speedY, borderX, borderY, target);
    // The look point is the rectangle's centre: x 10 and width 100 give lookX 60. The angle starts
    // at 0.
    auto* c = new RoomCamera{x, y, width, height, x + width / 2, y + height / 2, 0, borderX, borderY, speedX, speedY,
                             target};
    return StoreCamera(c);
}

int32_t RoomCamera_Clone(int32_t id)
{
    if (RoomCameraHooks.clone != nullptr) {
        const int32_t made = RoomCameraHooks.clone(id);
        if (made >= 0)
            g_lastCamera = made;
        return made;
    }
    RoomCamera* source = RoomCamera_Get(id);
    // Copies the whole struct; an id out of range or already destroyed gives -1.
    return source != nullptr ? StoreCamera(new RoomCamera(*source)) : -1;
}

RoomCamera* RoomCamera_Get(int32_t id)
{
    // Also gives null for a destroyed slot, which makes Clone and Destroy ignore it.
    return id >= 0 && size_t(id) < g_cameras.size() ? g_cameras[size_t(id)] : nullptr;
}

void RoomCamera_Destroy(int32_t id)
{
    // With the hook installed, the local table is not touched.
    if (RoomCameraHooks.destroy != nullptr) {
        RoomCameraHooks.destroy(id);
        return;
    }
    if (RoomCamera_Get(id) != nullptr) {
        delete g_cameras[size_t(id)];
        g_cameras[size_t(id)] = nullptr;
    }
}

int32_t RoomCamera_LastId()
{
    return g_lastCamera;
}

void RoomCamera_SetStartIndex(int32_t index)
{
    // Stored even when a hook is set, so RoomCamera_StartIndex answers either way.
    g_cameraStart = index;
    if (RoomCameraHooks.setStartIndex != nullptr)
        RoomCameraHooks.setStartIndex(index);
}

int32_t RoomCamera_StartIndex()
{
    return g_cameraStart;
}

void RoomCamera_FreeAll()
{
    if (RoomCameraHooks.freeAll != nullptr)
        RoomCameraHooks.freeAll();
    // Runs after the hook as well, so any default cameras made before the hook was installed are
    // freed too.
    for (RoomCamera* c : g_cameras)
        delete c;
    g_cameras.clear();
    g_lastCamera = -1;
    g_cameraStart = 0;
}

// ---- the collision tree ----------------------------------------------------------------------------

void Room_TreeInsert(CInstance* instance)
{
    // Counted before dispatch, so the count includes calls that go to installed hooks.
    ++RoomCollisionRecorder.inserts;
    if (RoomCollisionHooks.insert != nullptr)
        RoomCollisionHooks.insert(instance);
    else
        CollisionTree_Insert(instance);
}

void Room_TreeDelete()
{
    ++RoomCollisionRecorder.destroys;
    if (RoomCollisionHooks.destroy != nullptr)
        RoomCollisionHooks.destroy();
    else
        CollisionTree_Reset();
}

void Room_TreeRebuild()
{
    ++RoomCollisionRecorder.rebuilds;
    if (RoomCollisionHooks.rebuild != nullptr)
        RoomCollisionHooks.rebuild();
    else
        CollisionTree_Rebuild(true);
}

// ---- geometry --------------------------------------------------------------------------------------

void Room_ComputeBoundingBox(CInstance* instance)
{
    if (RoomGeometryHooks.computeBoundingBox != nullptr) {
        RoomGeometryHooks.computeBoundingBox(instance);
        return;
    }
    instance->i_bbox[0] = instance->i_bbox[1] = instance->i_x;
    instance->i_bbox[2] = instance->i_bbox[3] = instance->i_y;
    instance->m_instFlags &= ~IF_BBOX_DIRTY;
}

// ---- the shell's steps -------------------------------------------------------------------------------

void Room_UpdateActiveLists()
{
    if (RoomShellHooks.updateActiveLists != nullptr) {
        RoomShellHooks.updateActiveLists();
        return;
    }
    InstancePendingList& changes = PendingInstanceLists.objectChange;
    // Takes the last pending instance until the list is empty, so each pending instance completes
    // once.
    while (changes.count > 0) {
        CInstance* instance = changes.items[changes.count - 1];
        changes.Remove(instance);
        instance->CompleteObjectChange();
    }
    PendingInstanceLists.depthChange.Clear();
    PendingInstanceLists.activation.Clear();
    // Activation changes are applied only when a room is current.
    if (CRoom* room = Room_Current())
        room->ApplyActivationChanges();
}
