// The collision query built-ins of the game family: which instances of a
// target touch a point, rectangle, ellipse, circle or line. The tests are
// the world's collision commands; this file owns the arguments, the results
// (a reference or -4; a count for the list forms) and the list ordering.
#include "containers/DS_List.h"
#include "containers/DS_Slots.h"
#include "library/Function_Game.h"
#include "library/Function_Instance.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "world/Collision_Query.h"
#include "world/Instance_Class.h"

namespace {

using ShapeCommand = CInstance* (*)(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                    CollisionHitList* list, float x1, float y1, float x2, float y2);

// A shape of four floats, its target, precise and not-me flags, and the
// reference point its ordered list sorts by.
struct Query {
    float v[4];
    int32_t target;
    bool precise, notme;
    float refX, refY;
};

enum class Shape { Point, Box, Circle, Line };

// How many numbers give the shape: a point 2, a circle 3, the others 4.
int ShapeNumbers(Shape shape)
{
    return shape == Shape::Point ? 2 : shape == Shape::Circle ? 3 : 4;
}

// Reads the shape's numbers and the three arguments that follow.
Query ReadQuery(RValue* args, Shape shape)
{
    Query q{};
    const int numbers = ShapeNumbers(shape);
    for (int i = 0; i < numbers; ++i)
        q.v[i] = GetArgFloat(args, i);
    q.target = GetArgInt32(args, numbers);
    q.precise = GetArgBool(args, numbers + 1);
    q.notme = GetArgBool(args, numbers + 2);
    switch (shape) {
    case Shape::Point:
    case Shape::Line:
        q.refX = q.v[0];
        q.refY = q.v[1];
        break;
    case Shape::Box:
        q.refX = (q.v[0] + q.v[2]) / 2;
        q.refY = (q.v[1] + q.v[3]) / 2;
        break;
    case Shape::Circle: {
        // The bounding rectangle goes to the ellipse test.
        const float x = q.v[0], y = q.v[1], r = q.v[2];
        q.v[0] = x - r;
        q.v[1] = y - r;
        q.v[2] = x + r;
        q.v[3] = y + r;
        q.refX = x;
        q.refY = y;
        break;
    }
    }
    return q;
}

CInstance* Run(const Query& q, Shape shape, ShapeCommand command, CInstance* self, CollisionHitList* list)
{
    if (shape == Shape::Point)
        return Command_CollisionPoint(self, q.target, q.precise, q.notme, list, q.v[0], q.v[1]);
    return command(self, q.target, q.precise, q.notme, list, q.v[0], q.v[1], q.v[2], q.v[3]);
}

void Single(RValue& result, CInstance* self, RValue* args, Shape shape, ShapeCommand command)
{
    const Query q = ReadQuery(args, shape);
    SetResultFound(result, Run(q, shape, command, self, nullptr));
}

// The destination list is looked up before anything else is read: an
// invalid handle ends the call with the lookup's error.
void List(RValue& result, CInstance* self, RValue* args, Shape shape, ShapeCommand command)
{
    SetResultReal(result, 0);
    const int numbers = ShapeNumbers(shape);
    CDS_List* list = DsListLookup(GetArgInt32(args, numbers + 3));
    if (list == nullptr)
        return;
    const bool ordered = GetArgBool(args, numbers + 4);
    const Query q = ReadQuery(args, shape);
    InstanceHitCollector found;
    Run(q, shape, command, self, &found);
    found.Deliver(result, list, ordered, q.refX, q.refY);
}

#define KILN_COLLISION_PAIR(Name, shape, command)                                          \
    void F_##Name(RValue& result, CInstance* self, CInstance*, int, RValue* args)          \
    {                                                                                      \
        Single(result, self, args, shape, command);                                        \
    }                                                                                      \
    void F_##Name##List(RValue& result, CInstance* self, CInstance*, int, RValue* args)    \
    {                                                                                      \
        List(result, self, args, shape, command);                                          \
    }

KILN_COLLISION_PAIR(CollisionPoint, Shape::Point, nullptr)
KILN_COLLISION_PAIR(CollisionRectangle, Shape::Box, Command_CollisionRectangle)
KILN_COLLISION_PAIR(CollisionEllipse, Shape::Box, Command_CollisionEllipse)
KILN_COLLISION_PAIR(CollisionCircle, Shape::Circle, Command_CollisionEllipse)
KILN_COLLISION_PAIR(CollisionLine, Shape::Line, Command_CollisionLine)
#undef KILN_COLLISION_PAIR

const BuiltinEntry kCollision[] = {
    {"collision_point", F_CollisionPoint, 5},
    {"collision_point_list", F_CollisionPointList, 7},
    {"collision_rectangle", F_CollisionRectangle, 7},
    {"collision_rectangle_list", F_CollisionRectangleList, 9},
    {"collision_circle", F_CollisionCircle, 6},
    {"collision_circle_list", F_CollisionCircleList, 8},
    {"collision_ellipse", F_CollisionEllipse, 7},
    {"collision_ellipse_list", F_CollisionEllipseList, 9},
    {"collision_line", F_CollisionLine, 7},
    {"collision_line_list", F_CollisionLineList, 9},
};

} // namespace

void RegisterCollisionBuiltins()
{
    for (const BuiltinEntry& e : kCollision)
        RegisterBuiltin(e.name, e.function, e.argc);
}
