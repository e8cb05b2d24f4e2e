// The geometry built-ins of the game family: every argument is read as a
// 32-bit float and the answer is a real.
#include "foundation/Support_Geometry.h"
#include "library/Function_Game.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

// The first count arguments as floats, in order; count must not exceed ten (rectangle_in_triangle
// reads the most, ten), and entries past count stay unset, so each caller reads only the entries
// it filled.
struct Floats {
    float v[10];
    Floats(RValue* args, int count)
    {
        for (int i = 0; i < count; ++i)
            v[i] = GetArgFloat(args, i);
    }
};

void F_PointInRectangle(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const Floats a(args, 6);
    // The test's truth becomes the real 1 or 0, as in the two point tests below.
    SetResultReal(result, PointInRectangle(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5]) ? 1 : 0);
}

void F_PointInTriangle(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const Floats a(args, 8);
    SetResultReal(result, PointInTriangle(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.v[7]) ? 1 : 0);
}

void F_PointInCircle(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const Floats a(args, 5);
    SetResultReal(result, PointInCircle(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]) ? 1 : 0);
}

void F_RectangleInRectangle(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const Floats a(args, 8);
    // Unlike the point tests, the rectangle tests pass on the geometry function's answer as it
    // returns it, not folded to 1 or 0.
    SetResultReal(result, RectangleInRectangle(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.v[7]));
}

void F_RectangleInTriangle(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const Floats a(args, 10);
    SetResultReal(result, RectangleInTriangle(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.v[7],
                                              a.v[8], a.v[9]));
}

void F_RectangleInCircle(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const Floats a(args, 7);
    SetResultReal(result, RectangleInCircle(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6]));
}

} // namespace

// Each registered count equals the number of floats its function reads, from 5 for point_in_circle
// to 10 for rectangle_in_triangle.
void RegisterGeometryBuiltins()
{
    RegisterBuiltin("point_in_rectangle", F_PointInRectangle, 6);
    RegisterBuiltin("point_in_triangle", F_PointInTriangle, 8);
    RegisterBuiltin("point_in_circle", F_PointInCircle, 5);
    RegisterBuiltin("rectangle_in_rectangle", F_RectangleInRectangle, 8);
    RegisterBuiltin("rectangle_in_triangle", F_RectangleInTriangle, 10);
    RegisterBuiltin("rectangle_in_circle", F_RectangleInCircle, 7);
}
