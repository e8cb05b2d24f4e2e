// The camera and view built-ins: thin wrappers over the camera manager and
// the current room's view records.
#include <cmath>
#include <cstring>

#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/TexturesM.h"
#include "script/Code_Array.h"
#include "script/Code_Builtin.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

using graphics_builtins::MatrixResult;

namespace {

// The built-in signature. The two instance arguments are unnamed and unused by every camera and
// view function here.
#define CAMERA_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int argc, RValue* args)

// Every camera function answers -1 unless it says otherwise.
bool Begin(RValue& result, int argc, int wanted, const char* name)
{
    // The result is set to -1 before the count check, so every early return still answers -1.
    SetReal(&result, -1);
    if (argc != wanted) {
        RaiseRuntimeError("%s() - wrong number of arguments", name);
        return false;
    }
    return true;
}

// Returns null both for a wrong argument count and for an id that names no camera; the result
// stays -1 in either case.
CCamera* CameraArg(RValue& result, int argc, RValue* args, int wanted, const char* name)
{
    if (!Begin(result, argc, wanted, name))
        return nullptr;
    return g_CM.GetCamera(GetArgInt32(args, 0));
}

// Answers the new camera's id, which is its first free slot from the manager's start index.
CAMERA_BUILTIN(camera_create)
{
    (void)args;
    SetReal(&result, -1);
    if (argc != 0) {
        RaiseRuntimeError("camera_create() - doesn't take any arguments");
        return;
    }
    SetReal(&result, g_CM.CreateCamera()->id);
}

CAMERA_BUILTIN(camera_create_view)
{
    SetReal(&result, -1);
    if (argc < 4) {
        RaiseRuntimeError("camera_create_view() - must have at least 4 arguments");
        return;
    }
    // Every argument is read before the camera exists, so a bad one raises
    // without leaving an unreachable camera behind.
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const float w = GetArgFloat(args, 2), h = GetArgFloat(args, 3);
    // Defaults for the optional arguments: angle 0, target -1 (none), speeds -1 (no limit) and
    // borders 0.
    const float angle = argc > 4 ? GetArgFloat(args, 4) : 0.0f;
    const int32_t object = argc > 5 ? GetArgInt32(args, 5) : -1;
    const float sx = argc > 6 ? GetArgFloat(args, 6) : -1.0f;
    const float sy = argc > 7 ? GetArgFloat(args, 7) : -1.0f;
    const float bx = argc > 8 ? GetArgFloat(args, 8) : 0.0f;
    const float by = argc > 9 ? GetArgFloat(args, 9) : 0.0f;
    // In probe mode, a failed argument read returns -1 without making a camera.
    if (g_ErrorFlag && g_ErrorProbeMode)
        return;
    CCamera* c = g_CM.CreateCamera();
    SetReal(&result, c->id);
    c->viewX = x;
    c->viewY = y;
    c->viewWidth = w;
    c->viewHeight = h;
    c->angle = angle;
    c->target = object;
    c->speedX = sx;
    c->speedY = sy;
    c->borderX = bx;
    c->borderY = by;
    c->RebuildOrtho(x + w / 2, y + h / 2);
}

// Answers -1 even on success; DestroyCamera ignores an unknown id.
CAMERA_BUILTIN(camera_destroy)
{
    if (!Begin(result, argc, 1, "camera_destroy"))
        return;
    const int id = GetArgInt32(args, 0);
    CCamera* c = g_CM.GetCamera(id);
    if (c != nullptr && g_CM.GetActiveCamera() == c)
        g_CM.SetActiveCamera(-1);
    g_CM.DestroyCamera(id);
}

// Applies any pending rectangle change and sets the view and the flipped projection. An unknown id
// does nothing.
CAMERA_BUILTIN(camera_apply)
{
    if (CCamera* c = CameraArg(result, argc, args, 1, "camera_apply"))
        c->ApplyMatrices();
}

CAMERA_BUILTIN(camera_get_active)
{
    (void)argc, (void)args;
    CCamera* c = g_CM.GetActiveCamera();
    SetReal(&result, c != nullptr ? c->id : -1);
}

// Answers -1 when DefaultCameraId names no existing camera, for example after that camera was
// destroyed.
CAMERA_BUILTIN(camera_get_default)
{
    (void)argc, (void)args;
    SetReal(&result, g_CM.GetCamera(DefaultCameraId) != nullptr ? DefaultCameraId : -1);
}

// Accepts only the id of an existing camera; anything else leaves the default unchanged. It sets
// no result and does not refresh the quick slots.
CAMERA_BUILTIN(camera_set_default)
{
    (void)result;
    if (argc < 1)
        return;
    const int id = GetArgInt32(args, 0);
    if (g_CM.GetCamera(id) != nullptr)
        DefaultCameraId = id;
}

// Requires an array of exactly 16 entries, each converted to float in storage order. Anything else
// raises an error and returns false.
bool ReadMatrixArray(RValue* value, const char* name, float* out)
{
    if (ValueKind(*value) != VALUE_ARRAY || value->pArray == nullptr) {
        RaiseRuntimeError("%s() - array invalid (has it been created properly?)", name);
        return false;
    }
    RefDynamicArrayOfRValue* a = value->pArray;
    if (a->m_length != 16) {
        RaiseRuntimeError("%s() - must be 16 entries in array", name);
        return false;
    }
    for (int i = 0; i < 16; i++)
        out[i] = float(ValueToReal(a->m_items[i]));
    return true;
}

// A pending rectangle change is applied first. Otherwise the next rebuild would overwrite the
// matrix given here, since RebuildFromView replaces both matrices and clears viewChanged.
void SetMatrixBuiltin(RValue& result, int argc, RValue* args, const char* name, bool projection)
{
    CCamera* c = CameraArg(result, argc, args, 2, name);
    if (c == nullptr)
        return;
    float m[16];
    if (!ReadMatrixArray(&args[1], name, m))
        return;
    if (c->viewChanged)
        c->RebuildFromView();
    if (projection)
        c->SetProjMat(m);
    else
        c->SetViewMat(m);
}

CAMERA_BUILTIN(camera_set_view_mat) { SetMatrixBuiltin(result, argc, args, "camera_set_view_mat", false); }
CAMERA_BUILTIN(camera_set_proj_mat) { SetMatrixBuiltin(result, argc, args, "camera_set_proj_mat", true); }

CAMERA_BUILTIN(camera_set_update_script)
{
    if (CCamera* c = CameraArg(result, argc, args, 2, "camera_set_update_script"))
        c->SetUpdateScript(args[1]);
}
CAMERA_BUILTIN(camera_set_begin_script)
{
    if (CCamera* c = CameraArg(result, argc, args, 2, "camera_set_begin_script"))
        c->SetBeginScript(args[1]);
}
CAMERA_BUILTIN(camera_set_end_script)
{
    if (CCamera* c = CameraArg(result, argc, args, 2, "camera_set_end_script"))
        c->SetEndScript(args[1]);
}

// Position, size and angle set viewChanged, so the matrices are rebuilt on the next update, apply
// or query. Speed, border and target only feed following, so their setters leave viewChanged
// alone.
CAMERA_BUILTIN(camera_set_view_pos)
{
    if (CCamera* c = CameraArg(result, argc, args, 3, "camera_set_view_pos")) {
        c->viewX = GetArgFloat(args, 1);
        c->viewY = GetArgFloat(args, 2);
        c->viewChanged = true;
    }
}
CAMERA_BUILTIN(camera_set_view_size)
{
    if (CCamera* c = CameraArg(result, argc, args, 3, "camera_set_view_size")) {
        c->viewWidth = GetArgFloat(args, 1);
        c->viewHeight = GetArgFloat(args, 2);
        c->viewChanged = true;
    }
}
CAMERA_BUILTIN(camera_set_view_speed)
{
    if (CCamera* c = CameraArg(result, argc, args, 3, "camera_set_view_speed")) {
        c->speedX = GetArgFloat(args, 1);
        c->speedY = GetArgFloat(args, 2);
    }
}
CAMERA_BUILTIN(camera_set_view_border)
{
    if (CCamera* c = CameraArg(result, argc, args, 3, "camera_set_view_border")) {
        c->borderX = GetArgFloat(args, 1);
        c->borderY = GetArgFloat(args, 2);
    }
}
CAMERA_BUILTIN(camera_set_view_angle)
{
    if (CCamera* c = CameraArg(result, argc, args, 2, "camera_set_view_angle")) {
        c->angle = GetArgFloat(args, 1);
        c->viewChanged = true;
    }
}
CAMERA_BUILTIN(camera_set_view_target)
{
    if (CCamera* c = CameraArg(result, argc, args, 2, "camera_set_view_target"))
        c->target = GetArgInt32(args, 1);
}

// Returns the stored view matrix after any pending rebuild.
CAMERA_BUILTIN(camera_get_view_mat)
{
    if (CCamera* c = CameraArg(result, argc, args, 1, "camera_get_view_mat")) {
        if (c->viewChanged)
            c->RebuildFromView();
        MatrixResult(result, c->view);
    }
}
// Returns the y-flipped projection that the back end receives, not the stored one.
CAMERA_BUILTIN(camera_get_proj_mat)
{
    if (CCamera* c = CameraArg(result, argc, args, 1, "camera_get_proj_mat")) {
        if (c->viewChanged)
            c->RebuildFromView();
        float p[16];
        c->TargetProjection(p);
        MatrixResult(result, p);
    }
}

// Copies the stored value, so a method comes back as that method and a number as that number.
void ScriptResult(RValue& result, const RValue& value)
{
    CopyValue(&result, &value);
}
CAMERA_BUILTIN(camera_get_update_script)
{
    if (CCamera* c = CameraArg(result, argc, args, 1, "camera_get_update_script"))
        ScriptResult(result, c->updateScript);
}
CAMERA_BUILTIN(camera_get_begin_script)
{
    if (CCamera* c = CameraArg(result, argc, args, 1, "camera_get_begin_script"))
        ScriptResult(result, c->beginScript);
}
CAMERA_BUILTIN(camera_get_end_script)
{
    if (CCamera* c = CameraArg(result, argc, args, 1, "camera_get_end_script"))
        ScriptResult(result, c->endScript);
}

// #name gives the built-in's own name for argument errors. Each field is answered as a double.
#define CAMERA_GETTER(name, field)                                              \
    CAMERA_BUILTIN(name)                                                        \
    {                                                                           \
        if (CCamera* c = CameraArg(result, argc, args, 1, #name))               \
            SetReal(&result, double(c->field));                                 \
    }
CAMERA_GETTER(camera_get_view_x, viewX)
CAMERA_GETTER(camera_get_view_y, viewY)
CAMERA_GETTER(camera_get_view_width, viewWidth)
CAMERA_GETTER(camera_get_view_height, viewHeight)
CAMERA_GETTER(camera_get_view_speed_x, speedX)
CAMERA_GETTER(camera_get_view_speed_y, speedY)
CAMERA_GETTER(camera_get_view_border_x, borderX)
CAMERA_GETTER(camera_get_view_border_y, borderY)
CAMERA_GETTER(camera_get_view_angle, angle)
#undef CAMERA_GETTER

CAMERA_BUILTIN(camera_get_view_target)
{
    // Negative targets come back as plain numbers. Others come back as a reference value holding
    // the target in the low 32 bits.
    CCamera* c = CameraArg(result, argc, args, 1, "camera_get_view_target");
    if (c == nullptr)
        return;
    if (c->target < 0) {
        SetReal(&result, c->target);
        return;
    }
    result.v64 = int64_t(uint64_t(uint32_t(c->target)) | 0x7FF8000000000000ull);
    result.flags = 0;
    result.kind = VALUE_REF;
}

// ---- views of the current room ------------------------------------------------

GraphicsRoomView* ViewArg(RValue* args)
{
    // Returns null when no room is current. An index outside 0..7, such as 9 or -1, addresses view
    // 0.
    if (g_pGraphicsRoom == nullptr)
        return nullptr;
    int v = GetArgInt32(args, 0);
    if (v < 0 || v > 7)
        v = 0;  // out of range addresses view 0
    return &g_pGraphicsRoom->views[v];
}

// Rounds to nearest with lrint, so under the default rounding mode 2.5 gives 2 and 2.6 gives 3.
int32_t RoundArg(RValue* args, int index)
{
    return int32_t(std::lrint(GetArgReal(args, index)));
}

// Answers 0 when there is no room, while view_get_visible answers -1 in that case.
CAMERA_BUILTIN(view_get_camera)
{
    (void)argc;
    GraphicsRoomView* v = ViewArg(args);
    SetReal(&result, v != nullptr ? v->cameraId : 0);
}
CAMERA_BUILTIN(view_get_visible)
{
    (void)argc;
    GraphicsRoomView* v = ViewArg(args);
    SetReal(&result, v != nullptr ? (v->visible ? 1 : 0) : -1);
}
#define VIEW_GETTER(name, field, none)                                          \
    CAMERA_BUILTIN(name)                                                        \
    {                                                                           \
        (void)argc;                                                             \
        GraphicsRoomView* v = ViewArg(args);                                    \
        SetReal(&result, v != nullptr ? v->field : (none));                     \
    }
VIEW_GETTER(view_get_xport, portX, 0)
VIEW_GETTER(view_get_yport, portY, 0)
VIEW_GETTER(view_get_wport, portWidth, 0)
VIEW_GETTER(view_get_hport, portHeight, 0)
VIEW_GETTER(view_get_surface_id, surfaceId, -1)
#undef VIEW_GETTER

CAMERA_BUILTIN(view_set_camera)
{
    (void)argc;
    // The quick slots are refreshed after the id is written, so an id that names no camera leaves
    // that view's quick slot null.
    SetReal(&result, -1);
    if (GraphicsRoomView* v = ViewArg(args)) {
        v->cameraId = RoundArg(args, 1);
        g_CM.UpdateViewCameraSlots();
    }
}
CAMERA_BUILTIN(view_set_visible)
{
    (void)argc;
    SetReal(&result, -1);
    if (GraphicsRoomView* v = ViewArg(args))
        v->visible = RoundArg(args, 1) > 0;
}
// Port changes mark the core's matrices dirty; the visibility and surface setters do not.
#define VIEW_PORT_SETTER(name, field)                                           \
    CAMERA_BUILTIN(name)                                                        \
    {                                                                           \
        (void)argc;                                                             \
        SetReal(&result, -1);                                                   \
        if (GraphicsRoomView* v = ViewArg(args)) {                              \
            v->field = RoundArg(args, 1);                                       \
            GR_Core_MarkMatricesDirty();                                        \
        }                                                                       \
    }
VIEW_PORT_SETTER(view_set_xport, portX)
VIEW_PORT_SETTER(view_set_yport, portY)
VIEW_PORT_SETTER(view_set_wport, portWidth)
VIEW_PORT_SETTER(view_set_hport, portHeight)
#undef VIEW_PORT_SETTER
CAMERA_BUILTIN(view_set_surface_id)
{
    (void)argc;
    SetReal(&result, -1);
    if (GraphicsRoomView* v = ViewArg(args))
        v->surfaceId = RoundArg(args, 1);
}

// Each entry gives the name, the function and the argument count passed to RegisterBuiltin.
const BuiltinEntry kCameraBuiltins[] = {
    {"camera_create", camera_create, 0},
    {"camera_create_view", camera_create_view, 4},
    {"camera_destroy", camera_destroy, 1},
    {"camera_apply", camera_apply, 1},
    {"camera_get_active", camera_get_active, 0},
    {"camera_get_default", camera_get_default, 0},
    {"camera_set_default", camera_set_default, 1},
    {"camera_set_view_mat", camera_set_view_mat, 2},
    {"camera_set_proj_mat", camera_set_proj_mat, 2},
    {"camera_set_update_script", camera_set_update_script, 2},
    {"camera_set_begin_script", camera_set_begin_script, 2},
    {"camera_set_end_script", camera_set_end_script, 2},
    {"camera_set_view_pos", camera_set_view_pos, 3},
    {"camera_set_view_size", camera_set_view_size, 3},
    {"camera_set_view_speed", camera_set_view_speed, 3},
    {"camera_set_view_border", camera_set_view_border, 3},
    {"camera_set_view_angle", camera_set_view_angle, 2},
    {"camera_set_view_target", camera_set_view_target, 2},
    {"camera_get_view_mat", camera_get_view_mat, 1},
    {"camera_get_proj_mat", camera_get_proj_mat, 1},
    {"camera_get_update_script", camera_get_update_script, 1},
    {"camera_get_begin_script", camera_get_begin_script, 1},
    {"camera_get_end_script", camera_get_end_script, 1},
    {"camera_get_view_x", camera_get_view_x, 1},
    {"camera_get_view_y", camera_get_view_y, 1},
    {"camera_get_view_width", camera_get_view_width, 1},
    {"camera_get_view_height", camera_get_view_height, 1},
    {"camera_get_view_speed_x", camera_get_view_speed_x, 1},
    {"camera_get_view_speed_y", camera_get_view_speed_y, 1},
    {"camera_get_view_border_x", camera_get_view_border_x, 1},
    {"camera_get_view_border_y", camera_get_view_border_y, 1},
    {"camera_get_view_angle", camera_get_view_angle, 1},
    {"camera_get_view_target", camera_get_view_target, 1},
    {"view_get_camera", view_get_camera, 1},
    {"view_get_visible", view_get_visible, 1},
    {"view_get_xport", view_get_xport, 1},
    {"view_get_yport", view_get_yport, 1},
    {"view_get_wport", view_get_wport, 1},
    {"view_get_hport", view_get_hport, 1},
    {"view_get_surface_id", view_get_surface_id, 1},
    {"view_set_camera", view_set_camera, 2},
    {"view_set_visible", view_set_visible, 2},
    {"view_set_xport", view_set_xport, 2},
    {"view_set_yport", view_set_yport, 2},
    {"view_set_wport", view_set_wport, 2},
    {"view_set_hport", view_set_hport, 2},
    {"view_set_surface_id", view_set_surface_id, 2},
};
// Catches entries added to or removed from the table without the count being updated.
static_assert(sizeof(kCameraBuiltins) / sizeof(kCameraBuiltins[0]) == 47, "47 camera and view built-ins");

}  // namespace

// Registers every entry of the table, in table order.
void Camera_RegisterBuiltins()
{
    for (const BuiltinEntry& e : kCameraBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}
