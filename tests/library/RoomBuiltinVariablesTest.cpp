// The global rows the world answers, with the runner's start-up routine
// installing them: transitions, lives and health with their events, the
// current room's fields and instance list, the captions and the last error.
#include <string>
#include <vector>

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "shell/Runner_Variables.h"
#include "support/CaptureStdout.h"
#include "world/Room_Class.h"
#include "world/WorldTestSupport.h"

namespace {

// Passed when a row is read or written without an array index.
constexpr int32_t kRoomBuiltinVariablesNoIndex = ARRAY_INDEX_WHOLE;

// A function-local static, because NoteEvent is a plain built-in function with no object to record
// into; cleared in SetUp and before each case.
std::vector<std::string>& Events()
{
    static std::vector<std::string> events;
    return events;
}

// Records the first argument's text, or "?" when there is no argument or it is not a string, and
// answers undefined.
void NoteEvent(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetUndefined(&result);
    const char* text = argc > 0 ? ValueStringText(args[0]) : nullptr;
    Events().push_back(text != nullptr ? text : "?");
}

// A code entry that passes its text to kiln_note_event and exits; SetUp attaches two of them to
// object o's events 7 6 and 7 9.
std::string Noting(const std::string& name, const std::string& text)
{
    return "code " + name + "\n push.s \"" + text + "\"\n conv.s.v\n call.i kiln_note_event 1\n popz.v\n exit.i\nend\n";
}

class RoomBuiltinVariablesTest : public world_test::WorldTest {
protected:
    // The note built-in is registered and the rows installed before Load compiles code that calls
    // it; Object_Prepare and Object_CreateEventLists must follow Load so o's events are in place.
    void SetUp() override
    {
        WorldTest::SetUp();
        Events().clear();
        builtins_ = {{"kiln_note_event", NoteEvent}};
        Runner_InitBuiltinVariables();
        ASSERT_TRUE(Load(Noting("lives", "no more lives") + Noting("health", "no more health") +
                         "object o\n event 7 6 lives\n event 7 9 health\nend\n"))
            << log_;
        Object_Prepare();
        Object_CreateEventLists();
    }
    // The current room is cleared before the room is deleted, so no row reads a freed room.
    void TearDown() override
    {
        if (room_ != nullptr) {
            Room_SetCurrent(nullptr);
            delete room_;
        }
        Runner_EndBuiltinVariables();
        WorldTest::TearDown();
    }

    // Reads a global row, with no instance; out starts unset, so a hook that writes nothing is
    // visible, and an unknown name or a refused read fails the test.
    static RValue Get(const char* name, int32_t index = kRoomBuiltinVariablesNoIndex)
    {
        RValue out;
        SetUnset(&out);
        const int32_t id = FindBuiltinVariable(name);
        EXPECT_GE(id, 0) << name;
        EXPECT_TRUE(g_BuiltinVariableAccessHooks.get(id, nullptr, index, &out)) << name;
        return out;
    }
    static double Real(const char* name, int32_t index = kRoomBuiltinVariablesNoIndex) { return Get(name, index).val; }
    // The text is copied before ReleaseValue, which may free it.
    static std::string Text(const char* name)
    {
        RValue v = Get(name);
        const char* t = ValueStringText(v);
        std::string text = t != nullptr ? t : "<not a string>";
        ReleaseValue(&v);
        return text;
    }
    static bool Set(const char* name, const RValue& value, int32_t index = kRoomBuiltinVariablesNoIndex)
    {
        return g_BuiltinVariableAccessHooks.set(FindBuiltinVariable(name), nullptr, index, &value);
    }
    static bool Set(const char* name, double value, int32_t index = kRoomBuiltinVariablesNoIndex)
    {
        RValue v;
        SetReal(&v, value);
        return Set(name, v, index);
    }
    // The fixture owns the room and TearDown deletes it.
    CRoom* MakeRoom()
    {
        room_ = new CRoom();
        Room_SetCurrent(room_);
        return room_;
    }

    CRoom* room_ = nullptr;
};

TEST_F(RoomBuiltinVariablesTest, TheRunnersStartUpInstallsTheRoomRows)
{
    EXPECT_FALSE(BuiltinVariables_IsStandIn(BuiltinRowOwner::Room));
}

TEST_F(RoomBuiltinVariablesTest, TransitionKindWarnsOnceAndStaysZero)
{
    CaptureStdout capture;
    // A single write prints the BUG line once and stores 0, and transition_steps is likewise held
    // at 0.
    ASSERT_TRUE(Set("transition_kind", 1.4));
    const std::string out = capture.Finish();
    const std::string line =
        "BUG: Room transitions don't function well - setting to 0 - look at Variable_BuiltIn SV_TransitionKind() .\n";
    EXPECT_EQ(out, line);
    EXPECT_EQ(Real("transition_kind"), 0);
    ASSERT_TRUE(Set("transition_steps", 9));
    EXPECT_EQ(Real("transition_steps"), 0);
}

TEST_F(RoomBuiltinVariablesTest, LivesAndHealthRunTheirEventsOnTheWayDown)
{
    // An event runs only when the value goes from above 0 to 0 or below. 3 to 0 fires. 0 to -5
    // does not. -5 to 2.6 stores 3. Health 0.5 to 0 fires, and 0 to 0 does not.
    Create(0);
    struct Case {
        const char* name;
        double value;
        std::vector<std::string> events;
    } cases[] = {
        {"lives", 3, {}},
        {"lives", 0, {"no more lives"}},
        {"lives", -5, {}},  // was not above 0
        {"lives", 2.6, {}},
        {"health", 0.5, {}},
        {"health", 0, {"no more health"}},
        {"health", 0, {}},
    };
    for (const Case& c : cases) {
        Events().clear();
        ASSERT_TRUE(Set(c.name, c.value)) << c.name << " " << c.value;
        EXPECT_EQ(Events(), c.events) << c.name << " " << c.value;
    }
    EXPECT_EQ(Real("lives"), 3);  // rounded
    EXPECT_EQ(Real("health"), 0);
    ASSERT_TRUE(Set("score", 10.5));
    // 10.5 is stored as 10, while lives took 2.6 as 3.
    EXPECT_EQ(Real("score"), 10);
}

TEST_F(RoomBuiltinVariablesTest, RoomFieldsWithAndWithoutACurrentRoom)
{
    ASSERT_EQ(Room_Current(), nullptr);
    struct Case {
        const char* name;
        double value;
    } fields[] = {{"room_width", 300}, {"room_height", 200}, {"room_persistent", 1}, {"background_color", 255}};
    for (const Case& c : fields) {
        ASSERT_TRUE(Set(c.name, c.value)) << c.name;
        // With no room, writes are accepted but the fields read -1, instance_count reads -1 and
        // instance_id reads -4, yet a room speed of 0 or below still raises.
        EXPECT_EQ(Real(c.name), -1) << c.name;
    }
    EXPECT_EQ(Real("instance_count"), -1);
    EXPECT_EQ(Real("instance_id", 0), -4);
    EXPECT_EQ(ErrorOf([] { Set("room_speed", 0.4); }), "Trying to set the room speed to a value <= 0.");

    CRoom* room = MakeRoom();
    for (const Case& c : fields) {
        ASSERT_TRUE(Set(c.name, c.value)) << c.name;
        EXPECT_EQ(Real(c.name), c.value) << c.name;
    }
    EXPECT_EQ(room->m_width, 300);
    // Off the game-speed clock (the older format) the room keeps the speed;
    // the clock's side is the runner's (tests/shell).
    g_BuiltinRowHooks.gameSpeedClock = nullptr;
    // 45.7 is stored as 45, and a negative speed afterwards raises without changing it.
    ASSERT_TRUE(Set("room_speed", 45.7));
    EXPECT_EQ(room->m_speed, 45);
    EXPECT_EQ(ErrorOf([] { Set("room_speed", -3); }), "Trying to set the room speed to a value <= 0.");
    EXPECT_EQ(room->m_speed, 45);

    RValue caption;
    MakeStringValue(&caption, "Level 1");
    ASSERT_TRUE(Set("room_caption", caption));
    ReleaseValue(&caption);
    EXPECT_EQ(Text("room_caption"), "Level 1");

    CInstance* a = room->CreateInstance(0, 0, 0);
    CInstance* b = room->CreateInstance(0, 5, 5);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const double count = Real("instance_count");
    EXPECT_EQ(count, 2);
    // Summing both ids checks them without depending on the order of the list.
    EXPECT_EQ(Real("instance_id", 0) + Real("instance_id", 1), double(a->i_id) + double(b->i_id));
    struct Index {
        int32_t index;
        double id;
    } ids[] = {{int32_t(count), -4}, {-1, -4}, {100, -4}};
    for (const Index& i : ids)
        EXPECT_EQ(Real("instance_id", i.index), i.id) << i.index;
}

TEST_F(RoomBuiltinVariablesTest, CaptionsAndTheLastErrorKeepStrings)
{
    RValue text;
    MakeStringValue(&text, "Points: ");
    for (const char* name : {"caption_score", "caption_lives", "caption_health", "error_last"}) {
        ASSERT_TRUE(Set(name, text)) << name;
        EXPECT_EQ(Text(name), "Points: ") << name;
        // Another kind stores its text form, never read as a text pointer.
        ASSERT_TRUE(Set(name, 12)) << name;
        EXPECT_EQ(Text(name), "12") << name;
    }
    // The value written is kept by reference: the row holds it after the
    // writer let go.
    ASSERT_TRUE(Set("caption_score", text));
    ReleaseValue(&text);
    EXPECT_EQ(Text("caption_score"), "Points: ");

    // The flag keeps 1 for 0.5 and 0 for 0.4.
    ASSERT_TRUE(Set("error_occurred", 0.5));
    EXPECT_EQ(Real("error_occurred"), 1);
    ASSERT_TRUE(Set("error_occurred", 0.4));
    EXPECT_EQ(Real("error_occurred"), 0);
}

TEST_F(RoomBuiltinVariablesTest, ArrayRowsTakeSlotZeroForAnIndexOutside0To7)
{
    // Without a room the views read -1 and writes do nothing.
    ASSERT_TRUE(Set("view_xview", 50, 2));
    EXPECT_EQ(Real("view_xview", 2), -1);
    CRoom* room = MakeRoom();
    struct Case {
        const char* name;
        double value;
    } rows[] = {{"view_xview", 12.5}, {"view_wport", 320}, {"background_x", 7.5}, {"background_index", 3}};
    for (const Case& c : rows) {
        for (int32_t index : {9, -1, kRoomBuiltinVariablesNoIndex}) {
            // Indices 9, -1 and the whole-array index all land in slot 0; view_xview with index 9
            // writes 12.5 + 9 % 5 = 16.5, read back at both 0 and 9.
            ASSERT_TRUE(Set(c.name, c.value + index % 5, index)) << c.name << " " << index;
            EXPECT_EQ(Real(c.name, 0), c.value + index % 5) << c.name << " " << index;
            EXPECT_EQ(Real(c.name, index), c.value + index % 5) << c.name << " " << index;
        }
        ASSERT_TRUE(Set(c.name, c.value, 3));
        EXPECT_EQ(Real(c.name, 3), c.value) << c.name;
    }
    // The rows write into the room's own view and background slots.
    EXPECT_EQ(room->m_pViews[3]->viewX, 12.5f);
    EXPECT_EQ(room->m_pBackgrounds[3]->index, 3);

    const RValue page = Get("font_texture_page_size");
    // The page size comes back as a 64-bit integer, not a real.
    EXPECT_EQ(ValueKind(page), VALUE_INT64);
    EXPECT_EQ(page.v64, 1024);
}

} // namespace
