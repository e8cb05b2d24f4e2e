// A room's physics world stepping 500 boxes stacked in ten columns on a
// floor, each box an instance of a builder-game object whose collision
// events (box against box, box against floor) hold empty code: one frame is
// the library step plus the write-back into the instances, the contact
// stack and the collision events (kiln:world_update_500). The reference is
// the same bodies, built in the same order, in a bare library world with a
// contact listener that does nothing, stepped and cleared the same way
// (ref:world_update_500). Each iteration builds the scene afresh (not
// timed) and times its first 60 frames, so both sides see the same fall,
// impacts and settling.
#include <benchmark/benchmark.h>

#include <box2d/box2d.h>

#include <memory>
#include <string>
#include <vector>

#include "physics/PhysicsFixture_Class.h"
#include "physics/PhysicsWorld_Class.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "support/BuilderGameLoad.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"

namespace {

constexpr int kColumns = 10;
constexpr int kRows = 50;
constexpr int kBoxes = kColumns * kRows;
constexpr int kFrames = 60;
constexpr float kScale = 0.1f;   // metres a pixel
constexpr float kHalf = 8.0f;    // a box's half side in pixels
constexpr float kFloorY = 1000;  // the floor's centre in pixels

// Where box k starts, in pixels: columns 40 apart, rows 16 apart upwards
// from the floor's top.
float BoxX(int k)
{
    return 100.0f + 40.0f * float(k / kRows);
}
float BoxY(int k)
{
    return kFloorY - 10.0f - kHalf - 2.0f * kHalf * float(k % kRows) - 0.5f * float(k % kRows);
}

std::string Num(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

// Object 0 the box (collision events with box and floor, empty code),
// object 1 the floor; the setup script makes the floor and then the boxes.
std::string GameText()
{
    std::string setup = Num(1) + Num(0) + Num(kFloorY) + Num(500) + " call.i instance_create_depth 4\n popz.v\n";
    for (int k = 0; k < kBoxes; ++k)
        setup += Num(0) + Num(0) + Num(BoxY(k)) + Num(BoxX(k)) + " call.i instance_create_depth 4\n popz.v\n";
    return "header\n version 17\nend\n"
           "code none\n exit.i\nend\n"
           "code setup\n" + setup + " push.i.i 0\n conv.i.v\n ret.v\nend\nscript setup setup\n"
           "object box\n event 4 0 none\n event 4 1 none\nend\n"
           "object floor\nend\n";
}

struct Game {
    WorldRoomLists room;
    std::vector<uint8_t> file;
    CInstance* floor = nullptr;
    std::vector<CInstance*> boxes;
    CPhysicsFixture* boxFixture = nullptr;
    CPhysicsFixture* floorFixture = nullptr;
    bool ok = false;

    Game()
    {
        if (!Bench_LoadBuilderGame(GameText(), file))
            return;
        g_pCurrentRoom = &room;
        if (!Script_Prepare())
            return;
        Object_CreateEventLists();
        RValue result;
        SetUndefined(&result);
        ScriptArgList args{0, nullptr};
        if (!ExecuteScript(FindScriptByName("setup"), g_pGlobalObject, g_pGlobalObject, 0, &result, &args))
            return;
        ReleaseValue(&result);
        // InstanceId is the last id given: the floor's, then the boxes'.
        const int32_t first = InstanceId - kBoxes;
        floor = InstanceIdMap_Find(first);
        for (int32_t id = first + 1; id <= InstanceId; ++id)
            if (CInstance* box = InstanceIdMap_Find(id); box != nullptr)
                boxes.push_back(box);
        boxFixture = PhysicsFixture_Create();
        boxFixture->SetBoxShape(kHalf * kScale, kHalf * kScale);
        boxFixture->density = 1;
        floorFixture = PhysicsFixture_Create();
        floorFixture->SetBoxShape(600 * kScale, 10 * kScale);
        ok = floor != nullptr && boxes.size() == size_t(kBoxes);
    }

    // A fresh world with the instances back at their start and bound.
    std::unique_ptr<CPhysicsWorld> Scene()
    {
        auto world = std::make_unique<CPhysicsWorld>(60, kScale);
        world->SetGravity(0, 10);
        floor->i_x = 500, floor->i_y = kFloorY;
        world->BindFixture(floorFixture, floor, false, 0, 0);
        for (int k = 0; k < kBoxes; ++k) {
            boxes[size_t(k)]->i_x = BoxX(k);
            boxes[size_t(k)]->i_y = BoxY(k);
            boxes[size_t(k)]->SetImageAngle(0);
            world->BindFixture(boxFixture, boxes[size_t(k)], false, 0, 0);
        }
        return world;
    }

    void Release()
    {
        CPhysicsWorld::ReleaseObject(floor);
        for (CInstance* box : boxes)
            CPhysicsWorld::ReleaseObject(box);
    }
};

Game& TheGame()
{
    static Game game;
    return game;
}

void KilnWorldUpdate(benchmark::State& state)
{
    Game& game = TheGame();
    if (!game.ok) {
        state.SkipWithError("the game did not load");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CPhysicsWorld> world = game.Scene();
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame)
            world->Update(60, false);
        state.PauseTiming();
        benchmark::DoNotOptimize(game.boxes.back()->i_y);
        game.Release();
        world.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

class NoListener final : public b2ContactListener {
public:
    void BeginContact(b2Contact*) override {}
    void PostSolve(b2Contact*, const b2ContactImpulse*) override {}
};

// The same bodies as the room's world makes them (fixture defaults and
// body angles included), in the same order.
void BareWorldUpdate(benchmark::State& state)
{
    NoListener listener;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<b2World>(b2Vec2(0, 10));
        world->SetAutoClearForces(false);
        world->SetContactListener(&listener);
        auto body = [&](float x, float y, float hw, float hh, bool dynamic) {
            b2BodyDef bd;
            bd.type = dynamic ? b2_dynamicBody : b2_staticBody;
            bd.angle = -0.0f;
            bd.position.Set(x * kScale, y * kScale);
            b2Body* b = world->CreateBody(&bd);
            b2PolygonShape shape;
            shape.SetAsBox(hw * kScale, hh * kScale);
            b2FixtureDef fd;
            fd.shape = &shape;
            fd.density = dynamic ? 1.0f : 0.0f;
            b->CreateFixture(&fd);
        };
        body(500, kFloorY, 600, 10, false);
        for (int k = 0; k < kBoxes; ++k)
            body(BoxX(k), BoxY(k), kHalf, kHalf, true);
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame) {
            world->Step(1.0f / 60, 10, 10);
            world->ClearForces();
        }
        state.PauseTiming();
        benchmark::DoNotOptimize(world->GetBodyList()->GetPosition().y);
        world.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(KilnWorldUpdate)->Name("kiln:world_update_500")->Unit(benchmark::kMillisecond);
BENCHMARK(BareWorldUpdate)->Name("ref:world_update_500")->Unit(benchmark::kMillisecond);

} // namespace
