// Cameras: ids and slots, following, scripts, the matrices a camera hands to
// the device, saved cameras, and the camera and view built-ins.
#include <cstring>
#include <vector>

#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/GraphicsTestSupport.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_ObjectSlots.h"
#include "vm/Code_Function.h"
#include "world/Instance_Class.h"

namespace {

// Probe mode records a raised error without unwinding.
struct CameraErrorProbe {
    // Keeps the mode that was active before, so a probe opened inside another probe puts the outer
    // state back when it ends.
    bool saved = g_ErrorProbeMode;
    CameraErrorProbe()
    {
        // Clearing the flag on entry means a test reads only errors raised inside this probe's
        // scope.
        g_ErrorProbeMode = true;
        g_ErrorFlag = false;
    }
    ~CameraErrorProbe()
    {
        // The flag is cleared again on exit so an error raised here cannot show up in a later
        // check or test.
        g_ErrorFlag = false;
        g_ErrorProbeMode = saved;
    }
};

// Each test starts with an empty camera manager and a 1000 x 1000 room installed as the graphics
// room; TearDown unhooks the room because room_ dies with the fixture.
class CameraTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        g_CM.Clear();
        // Resetting the start index lets tests look cameras up by small ids such as 0.
        g_CM.SetStartIndex(0);
        room_.width = 1000;
        room_.height = 1000;
        g_pGraphicsRoom = &room_;
    }
    void TearDown() override
    {
        g_CM.Clear();
        g_pGraphicsRoom = nullptr;
        for (CInstance* i : instances_) {
            // Each instance leaves the id map before it is deleted, so the map holds no dangling
            // pointer into the next test.
            InstanceIdMap_Remove(i);
            delete i;
        }
        GraphicsTest::TearDown();
    }
    // Creates an instance at (x, y) with the given id and registers it, so a camera's target id
    // resolves to it; the fixture owns and deletes it.
    CInstance* Instance(int id, float x, float y)
    {
        auto* i = new CInstance(x, y, id, -1, false);
        InstanceIdMap_Add(i);
        instances_.push_back(i);
        return i;
    }
    // Calls a registered built-in by name.
    RValue Call(const char* name, std::vector<RValue> args)
    {
        RValue result;
        SetUndefined(&result);
        const BuiltinEntry* e = nullptr;
        // The search runs from the last registered entry backwards, so a later registration of a
        // name wins; an unknown name fails the test and the result stays undefined.
        for (int32_t i = g_BuiltinCount - 1; i >= 0 && e == nullptr; i--)
            if (std::strcmp(g_pBuiltins[i].name, name) == 0)
                e = &g_pBuiltins[i];
        EXPECT_NE(e, nullptr) << name;
        if (e != nullptr)
            e->function(result, nullptr, nullptr, int(args.size()), args.data());
        return result;
    }
    // Arrays are freed by the collector, which these tests do not run.
    static void FreeArray(RValue* v)
    {
        // Frees the array's collector slot before deleting it, then sets the value undefined so it
        // no longer points at freed memory.
        if (ValueKind(*v) == VALUE_ARRAY && v->pArray != nullptr) {
            FreeObjectSlot(v->pArray->m_collectorSlot);
            delete v->pArray;
        }
        SetUndefined(v);
    }
    static RValue Real(double d)
    {
        RValue v;
        SetReal(&v, d);
        return v;
    }
    GraphicsRoom room_;
    std::vector<CInstance*> instances_;
};

TEST_F(CameraTest, IdsDoubleTheTableAndReuseFreedSlots)
{
    // Destroying and placement-constructing g_CM gives a default-constructed manager of capacity
    // 1; the second create doubles it to 2.
    g_CM.~CameraManager();
    new (&g_CM) CameraManager();
    EXPECT_EQ(g_CM.Capacity(), 1);
    EXPECT_EQ(g_CM.CreateCamera()->id, 0);
    EXPECT_EQ(g_CM.CreateCamera()->id, 1);
    EXPECT_EQ(g_CM.Capacity(), 2);
    g_CM.DestroyCamera(0);
    EXPECT_EQ(g_CM.GetCamera(0), nullptr);
    EXPECT_EQ(g_CM.CreateCamera()->id, 0);
    EXPECT_EQ(g_CM.GetCamera(-1), nullptr);
    // Negative and out-of-range ids are no-ops for both lookup and destroy.
    g_CM.DestroyCamera(-1);  // ignored
    g_CM.DestroyCamera(99);
}

TEST_F(CameraTest, FollowingRespectsBordersSpeedAndTheRoom)
{
    struct Case {
        const char* name;
        float viewX, viewW, border, speed, targetX;
        int roomWidth;
        float expectX;
    } cases[] = {
        {"inside the borders: stays", 0, 320, 32, -1, 100, 1000, 0},
        {"within 32 of the right edge: follows", 0, 320, 32, -1, 300, 1000, 12},
        {"within 32 of the left edge: follows", 200, 320, 32, -1, 220, 1000, 188},
        {"border 160 centres", 0, 320, 160, -1, 500, 1000, 340},
        {"speed 4 caps the move", 0, 320, 160, 4, 500, 1000, 4},
        {"a view wider than the room", 0, 320, 160, -1, 100, 200, -120},
    };
    // Example for the 300 case: the right border starts at 0 + 320 - 32 = 288, so a target at 300
    // moves the view 12. For the 220 case the left border ends at 232, so the view moves to 220 -
    // 32 = 188. The last case ends at 200 - 320 = -120, the room width less the view width.
    for (const Case& c : cases) {
        room_.width = c.roomWidth;
        CCamera* cam = g_CM.CreateCamera();
        cam->viewX = c.viewX;
        cam->viewY = 0;
        cam->viewWidth = c.viewW;
        cam->viewHeight = 100;
        cam->borderX = c.border;
        cam->borderY = 0;
        cam->speedX = c.speed;
        cam->speedY = -1;
        // Each case gets its own target id, 100001 plus the number of instances so far, so no two
        // cases share an instance.
        cam->target = 100001 + int(instances_.size());
        Instance(cam->target, c.targetX, 50);
        cam->Update();
        EXPECT_FLOAT_EQ(cam->viewX, c.expectX) << c.name;
    }
}

TEST_F(CameraTest, AnUpdateScriptStopsFollowingButAPendingChangeStillRebuilds)
{
    CCamera* cam = g_CM.CreateCamera();
    cam->viewWidth = 320;
    cam->viewHeight = 240;
    cam->target = 100001;
    Instance(100001, 900, 50);
    // The probe keeps any error raised while the script is set or run from unwinding the test.
    CameraErrorProbe probe;
    cam->SetUpdateScript(Real(0));  // a script index
    cam->viewX = 10;
    cam->viewChanged = true;
    // The target sits at x 900, yet viewX stays 10: with an update script set there is no
    // following. The pending viewChanged is still consumed and the matrices rebuilt.
    cam->Update();
    EXPECT_EQ(cam->viewX, 10.0f);
    EXPECT_FALSE(cam->viewChanged);
    // Look-at centre x = 10 + 160: the view matrix translates by -170.
    EXPECT_NEAR(cam->inverseView[12], 170.0f, 1e-3);
}

TEST_F(CameraTest, ScriptReferencesMustBeNumbersOrMethods)
{
    CCamera* cam = g_CM.CreateCamera();
    CameraErrorProbe probe;
    RValue text;
    SetUndefined(&text);
    // An undefined value is neither a number nor a method. The setter raises an error, leaves
    // beginScript at -1, and running the begin script then reports false.
    cam->SetBeginScript(text);
    EXPECT_TRUE(g_ErrorFlag);
    EXPECT_EQ(cam->beginScript.val, -1.0);
    EXPECT_FALSE(cam->RunBeginScript());
}

TEST_F(CameraTest, WindowDrawingFlipsTheProjectionsY)
{
    CCamera* cam = g_CM.CreateCamera();
    cam->viewWidth = 64;
    cam->viewHeight = 64;
    // A 64 x 64 view centred on (32, 32), so GetView below gives x = 32 - 64 / 2 = 0 and width 64.
    cam->RebuildOrtho(32, 32);
    EXPECT_TRUE(cam->Is2D());
    cam->ApplyMatrices();
    float p[16];
    GR_Core_GetMatrix(MATRIX_PROJECTION, p);
    // The projection handed to the core has its y scale negated relative to the camera's own
    // projection.
    EXPECT_FLOAT_EQ(p[5], -cam->projection[5]);
    float x, y, w, h, a;
    GR_Core_GetView(&x, &y, &w, &h, &a);
    EXPECT_NEAR(w, 64, 1e-3);
    EXPECT_NEAR(x, 0, 1e-3);
}

TEST_F(CameraTest, SavedCamerasRoundTripAndGrowTheTable)
{
    CCamera* a = g_CM.CreateCamera();
    a->viewX = 12;
    a->target = 5;
    std::vector<uint8_t> bytes;
    g_CM.Serialise(bytes);
    g_CM.Clear();
    ASSERT_TRUE(g_CM.Deserialise(bytes.data(), bytes.size()));
    ASSERT_NE(g_CM.GetCamera(0), nullptr);
    EXPECT_EQ(g_CM.GetCamera(0)->viewX, 12.0f);
    EXPECT_EQ(g_CM.GetCamera(0)->target, 5);

    // One camera saved with id 7 into a table of capacity 2: capacity 23.
    g_CM.Clear();
    // Rebuilt so the table holds exactly two slots before the save with id 7 is loaded.
    g_CM.~CameraManager();
    new (&g_CM) CameraManager();
    g_CM.CreateCamera();
    g_CM.CreateCamera();
    ASSERT_EQ(g_CM.Capacity(), 2);
    std::vector<uint8_t> one(bytes);
    one[8] = 7;  // the id after count and flag
    ASSERT_TRUE(g_CM.Deserialise(one.data(), one.size()));
    EXPECT_EQ(g_CM.Capacity(), 23);
    EXPECT_NE(g_CM.GetCamera(7), nullptr);
}

TEST_F(CameraTest, UntrustedSavesNeverSizeTheTableOrReplaceCamerasHalfway)
{
    CCamera* a = g_CM.CreateCamera();
    std::vector<uint8_t> good;
    g_CM.Serialise(good);
    // Copies the good save and overwrites four bytes at the given offset: offset 0 is the count
    // and offset 8 the first id.
    auto withS32 = [&](size_t at, int32_t v) {
        std::vector<uint8_t> b(good);
        std::memcpy(&b[at], &v, 4);
        return b;
    };
    const int capacity = g_CM.Capacity();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"negative count", withS32(0, -1)},
        {"count beyond the bytes", withS32(0, 1000000)},
        {"negative id", withS32(8, -5)},
        {"huge id", withS32(8, 0x7FFFFFFF)},
        {"record cut short", std::vector<uint8_t>(good.begin(), good.end() - 3)},
    };
    // Each bad save must fail before anything changes. Camera 0 stays the same object and the
    // capacity is unchanged.
    for (const Case& c : cases) {
        EXPECT_FALSE(g_CM.Deserialise(c.bytes.data(), c.bytes.size())) << c.name;
        EXPECT_EQ(g_CM.GetCamera(0), a) << c.name;
        EXPECT_EQ(g_CM.Capacity(), capacity) << c.name;
    }
}

TEST_F(CameraTest, RandomSavesAndTheirMutationsNeverCrash)
{
    for (int i = 0; i < 3; i++)
        g_CM.CreateCamera();
    std::vector<uint8_t> good;
    g_CM.Serialise(good);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed makes every run mutate the same way. Byte
    // values come from the high bits, which vary more than the low bits of such a generator.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 2000; round++) {
        std::vector<uint8_t> b(good);
        for (int k = 0; k < 4; k++)
            b[next() % b.size()] = uint8_t(next() >> 16);
        // The remainder is taken over size + 1, so the truncated length ranges from zero up to the
        // full save.
        b.resize(next() % (b.size() + 1));
        g_CM.Deserialise(b.data(), b.size());
        // The results are ignored. The test only needs no crash and a capacity that stays within
        // twice kMaxCameraSlots.
        EXPECT_LE(g_CM.Capacity(), 2 * kMaxCameraSlots);
    }
}

TEST_F(CameraTest, CreateViewAndGetters)
{
    Camera_RegisterBuiltins();
    RValue id = Call("camera_create_view", {Real(0), Real(0), Real(320), Real(240)});
    ASSERT_GE(id.val, 0);
    // A view made by camera_create_view starts with speeds of -1 and border 0.
    EXPECT_EQ(Call("camera_get_view_speed_x", {id}).val, -1.0);
    EXPECT_EQ(Call("camera_get_view_speed_y", {id}).val, -1.0);
    EXPECT_EQ(Call("camera_get_view_border_x", {id}).val, 0.0);
    EXPECT_EQ(Call("camera_get_view_width", {id}).val, 320.0);

    RValue target = Call("camera_get_view_target", {id});
    EXPECT_EQ(ValueKind(target), VALUE_REAL);
    EXPECT_EQ(target.val, -1.0);
    Call("camera_set_view_target", {id, Real(3)});
    target = Call("camera_get_view_target", {id});
    // After camera_set_view_target with 3, the getter returns a reference value rather than the
    // real 3 it was given.
    EXPECT_EQ(ValueKind(target), VALUE_REF);
    EXPECT_EQ(uint64_t(target.v64), 0x7FF8000000000003ull);

    // The projection for the window has its second column negated.
    CCamera* cam = g_CM.GetCamera(int(id.val));
    RValue proj = Call("camera_get_proj_mat", {id});
    ASSERT_EQ(ValueKind(proj), VALUE_ARRAY);
    for (int r = 0; r < 4; r++) {
        // Column 1 of every row is negated and column 0 matches the camera's projection as stored.
        EXPECT_FLOAT_EQ(float(proj.pArray->m_items[r * 4 + 1].val), -cam->projection[r * 4 + 1]);
        EXPECT_FLOAT_EQ(float(proj.pArray->m_items[r * 4].val), cam->projection[r * 4]);
    }
    FreeArray(&proj);

    // camera_set_view_pos then camera_get_view_mat: rebuilt at once.
    Call("camera_set_view_pos", {id, Real(100), Real(0)});
    RValue view = Call("camera_get_view_mat", {id});
    EXPECT_FALSE(cam->viewChanged);
    FreeArray(&view);
    // A view at x 100 and width 320 is centred on 100 + 160 = 260, so the inverse view holds 260.
    EXPECT_NEAR(cam->inverseView[12], 260.0f, 1e-3);

    Call("camera_destroy", {id});
    // Getters on a destroyed camera return -1.
    EXPECT_EQ(Call("camera_get_view_x", {id}).val, -1.0);
}

TEST_F(CameraTest, MatrixArraysMustHoldSixteenEntries)
{
    Camera_RegisterBuiltins();
    RValue id = Call("camera_create", {});
    RValue array;
    // Fifteen reals, one short of a 4 x 4 matrix.
    CreateArrayFromReals(&array, 15, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0);
    {
        CameraErrorProbe probe;
        Call("camera_set_view_mat", {id, array});
        EXPECT_TRUE(g_ErrorFlag);
        // The flag is cleared between calls so each check sees only the error from its own call.
        g_ErrorFlag = false;
        Call("camera_set_proj_mat", {id, Real(4)});
        EXPECT_TRUE(g_ErrorFlag);
        g_ErrorFlag = false;
        Call("camera_create_view", {Real(0), Real(0)});
        EXPECT_TRUE(g_ErrorFlag);
    }
    // Freed after the probe closes; the collector that would free it does not run in these tests.
    FreeArray(&array);
    EXPECT_EQ(g_CM.GetCamera(1), nullptr);  // the short create made no camera
}

TEST_F(CameraTest, ViewNumbersOutsideTheRangeAddressViewZero)
{
    Camera_RegisterBuiltins();
    // View 9 lies outside the range, so the setter writes view 0's port.
    Call("view_set_xport", {Real(9), Real(100)});
    EXPECT_EQ(room_.views[0].portX, 100);
    EXPECT_EQ(Call("view_get_xport", {Real(0)}).val, 100.0);
    Call("view_set_visible", {Real(2), Real(1)});
    EXPECT_TRUE(room_.views[2].visible);
    // With no room installed the view getters return these fall-back values.
    g_pGraphicsRoom = nullptr;
    EXPECT_EQ(Call("view_get_camera", {Real(0)}).val, 0.0);
    EXPECT_EQ(Call("view_get_visible", {Real(0)}).val, -1.0);
}

}  // namespace
