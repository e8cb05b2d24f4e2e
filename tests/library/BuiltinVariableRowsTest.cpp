// The rows of the built-in variable table as the interpreter's variable
// access reaches them: the argument and language rows over a running call's
// argument area (reads, the illegal-access errors, setters that stay inside
// the area), the per-instance rows reached only from instances, the
// read-only error, and the seams that hold the rows whose state is not
// built yet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Language.h"
#include "library/Variable_BuiltIn_Rows.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "script/Code_Array.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VM_Exec.h"

namespace {

using script_test::Int64;
using script_test::Number;
using script_test::Str;

const char* const kIllegal = "illegal access of argument, argument is not provided to script";
constexpr int32_t kBuiltinVariableRowsNoIndex = ARRAY_INDEX_WHOLE;

// The address of a temporary, for the routines that take a value pointer.
const RValue* P(const RValue& v) { return &v; }

// The argument area of a running call, as the interpreter lays it out.
class CallArguments {
public:
    explicit CallArguments(std::vector<RValue> values) : values_(std::move(values))
    {
        savedArgs_ = g_VMArguments;
        savedCount_ = g_VMArgumentCount;
        g_VMArguments = values_.data();
        g_VMArgumentCount = int32_t(values_.size());
    }
    ~CallArguments()
    {
        for (RValue& v : values_)
            ReleaseValue(&v);
        g_VMArguments = savedArgs_;
        g_VMArgumentCount = savedCount_;
    }
    RValue& operator[](size_t i) { return values_[i]; }

private:
    std::vector<RValue> values_;
    RValue* savedArgs_;
    int32_t savedCount_;
};

class BuiltinVariableRowsTest : public script_test::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        InitBuiltinVariables();
    }
    void TearDown() override
    {
        EndBuiltinVariables();
        ScriptTest::TearDown();
    }

    // Reads a row the way the interpreter's access does.
    static RValue Get(const char* name, int32_t index = kBuiltinVariableRowsNoIndex, VXObjectBase* self = nullptr)
    {
        RValue out;
        SetUnset(&out);
        const int32_t id = FindBuiltinVariable(name);
        EXPECT_GE(id, 0) << name;
        EXPECT_TRUE(g_BuiltinVariableAccessHooks.get(id, self, index, &out)) << name;
        return out;
    }
    static bool Set(const char* name, const RValue& value, int32_t index = kBuiltinVariableRowsNoIndex)
    {
        return g_BuiltinVariableAccessHooks.set(FindBuiltinVariable(name), nullptr, index, &value);
    }
    static std::string Text(const RValue& v)
    {
        const char* t = ValueStringText(v);
        return t != nullptr ? t : "<not a string>";
    }
};

TEST_F(BuiltinVariableRowsTest, ArgumentRowsReadTheRunningCall)
{
    Str text("text");
    RValue array;
    SetUndefined(&array);
    RValue element = Number(42);
    ArraySetElement(&array, &element, nullptr, 2);
    RValue args[] = {Number(3), text.v, array};
    CallArguments call({Number(0), Number(0), Number(0)});
    for (int i = 0; i < 3; ++i)
        CopyValue(&call[size_t(i)], &args[i]);
    ReleaseValue(&array);

    RValue v = Get("argument0");
    EXPECT_EQ(ValueKind(v), VALUE_REAL);
    EXPECT_EQ(v.val, 3);
    v = Get("argument", 1);
    EXPECT_EQ(Text(v), "text");
    ReleaseValue(&v);
    // argumentN with an index reads an element of the argument.
    v = Get("argument2", 2);
    EXPECT_EQ(v.val, 42);
    EXPECT_EQ(Get("argument_count").val, 3);
    // A number the call did not pass: undefined, for every argumentN row.
    for (const char* name : {"argument3", "argument9", "argument15"})
        EXPECT_EQ(ValueKind(Get(name)), VALUE_UNDEFINED) << name;

    // argument with an index outside the call, or without one, is an error.
    for (int32_t index : {3, -1, 16, kBuiltinVariableRowsNoIndex}) {
        const std::string error = ErrorOf([&] {
            RValue out;
            SetUnset(&out);
            GV_Argument(nullptr, index, &out);
        });
        EXPECT_EQ(error, kIllegal) << index;
    }
}

TEST_F(BuiltinVariableRowsTest, ArgumentSettersStayInsideTheCallsArguments)
{
    CallArguments call({Number(1), Number(2)});
    EXPECT_TRUE(Set("argument1", Number(20)));
    EXPECT_EQ(call[1].val, 20);
    EXPECT_TRUE(Set("argument", Number(10), 0));
    EXPECT_EQ(call[0].val, 10);
    // argument0 with an index makes the argument an array and writes it.
    EXPECT_TRUE(Set("argument0", Number(7), 1));
    EXPECT_EQ(ValueKind(call[0]), VALUE_ARRAY);
    EXPECT_EQ(Get("argument0", 1).val, 7);

    struct Case {
        const char* name;
        int32_t index;
    } cases[] = {
        {"argument2", kBuiltinVariableRowsNoIndex},  // beyond the two passed
        {"argument15", 0},
        {"argument", 2},
        {"argument", 16},  // not taken for slot 0
        {"argument", -1},
        {"argument", kBuiltinVariableRowsNoIndex},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { Set(c.name, Number(99), c.index); }), kIllegal) << c.name << " " << c.index;
        // Where the error returns (while errors are only probed), the store
        // fails and writes nothing.
        g_ErrorProbeMode = true;
        EXPECT_FALSE(Set(c.name, Number(99), c.index)) << c.name;
        g_ErrorProbeMode = false;
    }
    EXPECT_EQ(call[1].val, 20);
    // Outside any call there is no argument area at all.
    CallArguments none({});
    g_VMArguments = nullptr;
    EXPECT_EQ(ErrorOf([] { Set("argument0", Number(1)); }), kIllegal);
    EXPECT_EQ(ValueKind(Get("argument0")), VALUE_UNDEFINED);
    EXPECT_EQ(Get("argument_count").val, 0);
}

TEST_F(BuiltinVariableRowsTest, LanguageConstants)
{
    struct Case {
        const char* name;
        uint32_t kind;
        int64_t payload;
    } cases[] = {
        {"undefined", VALUE_UNDEFINED, 0},
        {"NaN", VALUE_REAL, 0x7FF8000000000000LL},
        {"infinity", VALUE_REAL, 0x7FF0000000000000LL},
        {"pointer_null", VALUE_PTR, 0},
        {"pointer_invalid", VALUE_PTR, -1},
        {"argument_relative", VALUE_REAL, 0},
    };
    for (const Case& c : cases) {
        // The slot handed in may hold a string: the getter releases it.
        Str held("held");
        RValue out;
        CopyValue(&out, &held.v);
        ASSERT_TRUE(g_BuiltinVariableAccessHooks.get(FindBuiltinVariable(c.name), nullptr, kBuiltinVariableRowsNoIndex, &out));
        EXPECT_EQ(ValueKind(out), c.kind) << c.name;
        EXPECT_EQ(out.v64, c.payload) << c.name;
        EXPECT_EQ(RefString_Count(held.v.pRefString), 1) << c.name;
    }
    g_ArgumentRelative = 1;
    EXPECT_EQ(Get("argument_relative").val, 1);
    g_ArgumentRelative = 0;
}

TEST_F(BuiltinVariableRowsTest, ReadOnlyRowsRaiseAndStoreNothing)
{
    VXObjectBase* instance = AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
    CallArguments call({Number(1)});
    struct Case {
        const char* name;
        VXObjectBase* object;
    } cases[] = {{"object_index", instance}, {"in_collision_tree", instance}, {"bbox_left", instance}};
    for (const Case& c : cases) {
        const std::string error =
            ErrorOf([&] { Variable_SetValue(c.object, FindBuiltinVariable(c.name), kBuiltinVariableRowsNoIndex, P(Number(5))); });
        EXPECT_EQ(error, std::string("unable to set built in variable ") + c.name + "\n");
        EXPECT_EQ(instance->FindSlot(FindBuiltinVariable(c.name)), nullptr) << c.name;
    }
}

// A world that records what the per-instance rows ask of it.
class RecordingInstances final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase* self, int32_t index, RValue* out) override
    {
        ReleaseValue(out);
        SetReal(out, 1000 + id);
        lastSelf = self;
        lastIndex = index;
        return true;
    }
    bool Set(int32_t id, VXObjectBase* self, int32_t, const RValue* value) override
    {
        lastSet = id;
        lastSelf = self;
        lastValue = ValueToReal(*value);
        return true;
    }
    VXObjectBase* lastSelf = nullptr;
    int32_t lastIndex = 0;
    int32_t lastSet = -1;
    double lastValue = 0;
};

TEST_F(BuiltinVariableRowsTest, AnInstancesXGoesThroughTheRowAStructsXIsItsOwn)
{
    RecordingInstances world;
    BuiltinVariables_SetState(BuiltinRowOwner::Instance, &world);
    VXObjectBase* instance = AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
    VXObjectBase* object = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    const int32_t x = FindBuiltinVariable("x");

    EXPECT_TRUE(Variable_SetValue(instance, x, kBuiltinVariableRowsNoIndex, P(Number(12))));
    EXPECT_EQ(world.lastSet, x);
    EXPECT_EQ(world.lastSelf, instance);
    EXPECT_EQ(world.lastValue, 12);
    EXPECT_EQ(instance->FindSlot(x), nullptr);
    RValue out;
    SetUnset(&out);
    ASSERT_TRUE(Variable_GetValue(instance, FindBuiltinVariable("alarm"), 3, &out));
    EXPECT_EQ(out.val, 1016);
    EXPECT_EQ(world.lastIndex, 3);

    world.lastSet = -1;
    EXPECT_TRUE(Variable_SetValue(object, x, kBuiltinVariableRowsNoIndex, P(Number(34))));
    EXPECT_EQ(world.lastSet, -1);
    SetUnset(&out);
    ASSERT_TRUE(Variable_GetValue(object, x, kBuiltinVariableRowsNoIndex, &out));
    EXPECT_EQ(out.val, 34);
    BuiltinVariables_SetState(BuiltinRowOwner::Instance, nullptr);
}

TEST_F(BuiltinVariableRowsTest, StandInsAnswerTheNeutralValue)
{
    ASSERT_TRUE(BuiltinVariables_IsStandIn(BuiltinRowOwner::Room));
    struct Case {
        const char* name;
        uint32_t kind;
        double value;  // for reals and int64
    } cases[] = {
        {"x", VALUE_REAL, 0},
        {"path_index", VALUE_REAL, -1},
        {"timeline_position", VALUE_REAL, -1},
        {"phy_speed_x", VALUE_UNDEFINED, 0},
        {"sequence_instance", VALUE_UNDEFINED, 0},
        {"webgl_enabled", VALUE_REAL, 1},
        {"room_width", VALUE_REAL, -1},
        {"view_xview", VALUE_REAL, -1},
        {"background_width", VALUE_REAL, 0},
        {"view_camera", VALUE_REAL, 0},
        {"instance_count", VALUE_REAL, -1},
        {"instance_id", VALUE_REAL, -4},
        {"event_object", VALUE_REAL, -1},
        {"application_surface", VALUE_REAL, -17899859},
        {"font_texture_page_size", VALUE_INT64, 1024},
        {"os_type", VALUE_REAL, 6},
        {"os_browser", VALUE_REAL, -1},
        {"rollback_confirmed_frame", VALUE_INT64, -1},
        {"rollback_current_frame", VALUE_INT64, 0},
        {"rollback_game_running", VALUE_BOOL, 0},
        {"rollback_event_param", VALUE_UNDEFINED, 0},
    };
    for (const Case& c : cases) {
        RValue v = Get(c.name);
        EXPECT_EQ(ValueKind(v), c.kind) << c.name;
        if (c.kind == VALUE_INT64) {
            EXPECT_EQ(v.v64, int64_t(c.value)) << c.name;
        } else if (c.kind == VALUE_REAL || c.kind == VALUE_BOOL) {
            EXPECT_EQ(v.val, c.value) << c.name;
        }
    }
    for (const char* name : {"room_caption", "keyboard_string", "error_last", "rollback_api_server"}) {
        RValue v = Get(name);
        EXPECT_EQ(Text(v), "") << name;
        ReleaseValue(&v);
    }
    // A write is taken and changes nothing.
    EXPECT_TRUE(Set("room_width", Number(640)));
    EXPECT_EQ(Get("room_width").val, -1);
}

// An owner installed in place of its stand-in gets its rows, by id.
class FakeViews final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t index, RValue* out) override
    {
        ReleaseValue(out);
        SetReal(out, id == 164 && index >= 0 && index < 8 ? xport[index] : -2);
        return true;
    }
    bool Set(int32_t id, VXObjectBase*, int32_t index, const RValue* value) override
    {
        if (id == 164 && index >= 0 && index < 8)
            xport[index] = ValueToReal(*value);
        return true;
    }
    double xport[8] = {};
};

TEST_F(BuiltinVariableRowsTest, AnInstalledOwnerTakesItsRows)
{
    FakeViews views;
    BuiltinVariables_SetState(BuiltinRowOwner::View, &views);
    EXPECT_FALSE(BuiltinVariables_IsStandIn(BuiltinRowOwner::View));
    EXPECT_TRUE(Set("view_xport", Number(320), 3));
    EXPECT_EQ(views.xport[3], 320);
    // The view built-ins call the row functions directly.
    RValue out;
    SetUnset(&out);
    EXPECT_TRUE(GV_ViewXPort(nullptr, 3, &out));
    EXPECT_EQ(out.val, 320);
    EXPECT_TRUE(SV_ViewXPort(nullptr, 4, P(Number(5))));
    EXPECT_EQ(views.xport[4], 5);
    // Rows of other owners keep their stand-in.
    EXPECT_EQ(Get("room_width").val, -1);
    BuiltinVariables_SetState(BuiltinRowOwner::View, nullptr);
    EXPECT_TRUE(BuiltinVariables_IsStandIn(BuiltinRowOwner::View));
    EXPECT_EQ(Get("view_xport", 3).val, -1);
}

} // namespace
