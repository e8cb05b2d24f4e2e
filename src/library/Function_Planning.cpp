// The motion-planning built-ins of the game family: single steps and whole
// paths towards a goal (straight or around obstacles), the potential-field
// settings, and the motion-planning grids. The planners and grids are the
// world's; this file owns the arguments, the checks made before a call and
// the results.
#include "library/Function_Game.h"
#include "library/Function_Instance.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "world/Instance_Class.h"
#include "world/Motion_Grid.h"
#include "world/Motion_Plan.h"
#include "world/Path_Class.h"

namespace {

// The target the plain forms check against.
constexpr int32_t kAll = -3;

struct Goal {
    // The goal point and the step length, read from three arguments in a row.
    float x, y, step;
};

Goal ReadGoal(RValue* args, int first)
{
    // Steps read the goal from argument 0, and paths from argument 1, after the path id.
    return {GetArgFloat(args, first), GetArgFloat(args, first + 1), GetArgFloat(args, first + 2)};
}

// Steps: the plain forms avoid all (-3) with their check-all flag, the object
// forms the object with check-all true.
void Step(RValue& result, CInstance* self, RValue* args, bool potential, bool objectForm)
{
    const Goal g = ReadGoal(args, 0);
    // Example: mp_linear_step(x, y, speed, checkall) uses object -3 with checkall from argument 3.
    // mp_linear_step_object(x, y, speed, obj) uses obj with checkAll forced to true.
    const int32_t object = objectForm ? GetArgInt32(args, 3) : kAll;
    const bool checkAll = objectForm || GetArgBool(args, 3);
    // The result is preset to 0, so a call without a self instance answers false.
    SetResultReal(result, 0);
    CInstance* me = SelfInstance(self);
    if (me == nullptr)
        return;
    // The chosen planner's success becomes 1 or 0.
    const bool reached = potential ? Motion_PotentialStep(me, object, checkAll, g.x, g.y, g.step)
                                   : Motion_LinearStep(me, object, checkAll, g.x, g.y, g.step);
    SetResultReal(result, reached ? 1 : 0);
}

// A missing path raises before anything else happens.
bool PathExists(int32_t path)
{
    if (Path_Exists(path))
        return true;
    RaiseRuntimeErrorText("Trying to assign to a non-existing path.");
    return false;
}

void PlanPath(RValue& result, CInstance* self, RValue* args, bool potential, bool objectForm)
{
    const int32_t path = GetArgInt32(args, 0);
    // When the path is missing, the function returns before the result is set, so the result is
    // left untouched.
    if (!PathExists(path))
        return;
    SetResultReal(result, 0);
    const Goal g = ReadGoal(args, 1);
    // The potential forms carry a factor at argument 4, which pushes their last argument to 5. For
    // example, mp_potential_path(path, x, y, step, factor, checkall). The linear forms end at
    // argument 4, and their factor is never used.
    const float factor = potential ? GetArgFloat(args, 4) : 0.0f;
    const int last = potential ? 5 : 4;
    const int32_t object = objectForm ? GetArgInt32(args, last) : kAll;
    const bool checkAll = objectForm || GetArgBool(args, last);
    CInstance* me = SelfInstance(self);
    if (me == nullptr)
        return;
    const bool made = potential ? Motion_PotentialPath(me, path, object, checkAll, g.x, g.y, g.step, factor)
                                : Motion_LinearPath(me, path, object, checkAll, g.x, g.y, g.step);
    SetResultReal(result, made ? 1 : 0);
}

void F_LinearStep(RValue& r, CInstance* s, CInstance*, int, RValue* a) { Step(r, s, a, false, false); }
void F_LinearStepObject(RValue& r, CInstance* s, CInstance*, int, RValue* a) { Step(r, s, a, false, true); }
void F_PotentialStep(RValue& r, CInstance* s, CInstance*, int, RValue* a) { Step(r, s, a, true, false); }
void F_PotentialStepObject(RValue& r, CInstance* s, CInstance*, int, RValue* a) { Step(r, s, a, true, true); }
void F_LinearPath(RValue& r, CInstance* s, CInstance*, int, RValue* a) { PlanPath(r, s, a, false, false); }
void F_LinearPathObject(RValue& r, CInstance* s, CInstance*, int, RValue* a) { PlanPath(r, s, a, false, true); }
void F_PotentialPath(RValue& r, CInstance* s, CInstance*, int, RValue* a) { PlanPath(r, s, a, true, false); }
void F_PotentialPathObject(RValue& r, CInstance* s, CInstance*, int, RValue* a) { PlanPath(r, s, a, true, true); }

void F_PotentialSettings(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const float maxRotation = GetArgFloat(args, 0), rotationStep = GetArgFloat(args, 1);
    const float ahead = GetArgFloat(args, 2);
    // The boolean from argument 3 is passed first, ahead of the three numeric settings.
    Motion_PotentialSettings(GetArgBool(args, 3), maxRotation, rotationStep, ahead);
}

// ---- grids -----------------------------------------------------------------------------------

void F_GridCreate(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // All six arguments are read as integers and passed in order. The new grid's id from
    // Motion_GridCreate is the result.
    int32_t v[6];
    for (int i = 0; i < 6; ++i)
        v[i] = GetArgInt32(args, i);
    SetResultReal(result, Motion_GridCreate(v[0], v[1], v[2], v[3], v[4], v[5]));
}

void F_GridDestroy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Motion_GridDestroy(GetArgInt32(args, 0));
}

void F_GridClearAll(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Motion_GridClearAll(GetArgInt32(args, 0));
}

void F_GridClearCell(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t grid = GetArgInt32(args, 0), h = GetArgInt32(args, 1), v = GetArgInt32(args, 2);
    Motion_GridClearCell(grid, h, v);
}

void F_GridAddCell(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t grid = GetArgInt32(args, 0), h = GetArgInt32(args, 1), v = GetArgInt32(args, 2);
    Motion_GridAddCell(grid, h, v);
}

void F_GridGetCell(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t grid = GetArgInt32(args, 0), h = GetArgInt32(args, 1), v = GetArgInt32(args, 2);
    SetResultReal(result, Motion_GridGetCell(grid, h, v));
}

// Reads the first five arguments as integers and hands them in order to the clear or add function.
void Rectangle(RValue* args, void (*apply)(int32_t, int32_t, int32_t, int32_t, int32_t))
{
    int32_t v[5];
    for (int i = 0; i < 5; ++i)
        v[i] = GetArgInt32(args, i);
    apply(v[0], v[1], v[2], v[3], v[4]);
}

void F_GridClearRectangle(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Rectangle(args, Motion_GridClearRectangle);
}

void F_GridAddRectangle(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Rectangle(args, Motion_GridAddRectangle);
}

void F_GridAddInstances(RValue&, CInstance* self, CInstance* other, int, RValue* args)
{
    const int32_t grid = GetArgInt32(args, 0), target = GetArgInt32(args, 1);
    const bool precise = GetArgBool(args, 2);
    CGrid* g = Motion_GridGet(grid);
    // An unknown grid id does nothing.
    if (g == nullptr)
        return;
    // Each usable instance of the target is added to the grid with the same precise flag.
    ForEachUsable(target, self, other, [&](CInstance* instance) {
        g->AddInstance(instance, precise);
        return true;
    });
}

void F_GridPath(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t grid = GetArgInt32(args, 0), path = GetArgInt32(args, 1);
    // The path is checked before the grid. A missing path leaves the result unset, while an
    // unknown grid answers 0.
    if (!PathExists(path))
        return;
    SetResultReal(result, 0);
    // The start and goal coordinates are read as integers and then widened to floats for FindPath.
    const float xs = static_cast<float>(GetArgInt32(args, 2)), ys = static_cast<float>(GetArgInt32(args, 3));
    const float xg = static_cast<float>(GetArgInt32(args, 4)), yg = static_cast<float>(GetArgInt32(args, 5));
    const bool diagonal = GetArgBool(args, 6);
    CGrid* g = Motion_GridGet(grid);
    if (g != nullptr)
        SetResultReal(result, g->FindPath(path, xs, ys, xg, yg, diagonal) ? 1 : 0);
}

void F_GridDraw(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Motion_GridDraw(GetArgInt32(args, 0));
}

void F_GridToDsGrid(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // With one argument the destination is -1.
    const int32_t grid = GetArgInt32(args, 0), dsGrid = argc >= 2 ? GetArgInt32(args, 1) : -1;
    Motion_GridToDsGrid(grid, dsGrid);
}

const BuiltinEntry kPlanning[] = {
    {"mp_linear_step", F_LinearStep, 4},
    {"mp_linear_path", F_LinearPath, 5},
    {"mp_linear_step_object", F_LinearStepObject, 4},
    {"mp_linear_path_object", F_LinearPathObject, 5},
    {"mp_potential_settings", F_PotentialSettings, 4},
    {"mp_potential_step", F_PotentialStep, 4},
    {"mp_potential_path", F_PotentialPath, 6},
    {"mp_potential_step_object", F_PotentialStepObject, 4},
    {"mp_potential_path_object", F_PotentialPathObject, 6},
    {"mp_grid_create", F_GridCreate, 6},
    {"mp_grid_destroy", F_GridDestroy, 1},
    {"mp_grid_clear_all", F_GridClearAll, 1},
    {"mp_grid_clear_cell", F_GridClearCell, 3},
    {"mp_grid_clear_rectangle", F_GridClearRectangle, 5},
    {"mp_grid_add_cell", F_GridAddCell, 3},
    {"mp_grid_get_cell", F_GridGetCell, 3},
    {"mp_grid_add_rectangle", F_GridAddRectangle, 5},
    {"mp_grid_add_instances", F_GridAddInstances, 3},
    {"mp_grid_path", F_GridPath, 7},
    {"mp_grid_draw", F_GridDraw, 1},
    // Two arguments (grid, data-structure grid): a count of 1 could never
    // be called with its destination.
    {"mp_grid_to_ds_grid", F_GridToDsGrid, 2},
};

} // namespace

void RegisterPlanningBuiltins()
{
    // Registers every planning entry in table order.
    for (const BuiltinEntry& e : kPlanning)
        RegisterBuiltin(e.name, e.function, e.argc);
}
