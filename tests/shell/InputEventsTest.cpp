// The keyboard and mouse phases: which events run, on which instances and in
// which order, over the in-tree recording world.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "shell/IO_Events.h"
#include "shell/IO_Main.h"
#include "shell/IO_Platform.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// The cases below compare the recorded events against expected lists, and these helpers turn the
// recording into (type, subtype) pairs or build one listening object.
class InputEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed before IO_Init so keys or buttons left on the platform side by an earlier test
        // cannot reach this test's first merge.
        std::memset(&g_PlatformInput, 0, sizeof g_PlatformInput);
        IO_Init();
        IO_StartStep();  // the first merge seeds the platform copy from the step copy
        world_ = new IORecordingWorld;
        // Every Handle* call in these tests runs its events on this recording world. TearDown
        // detaches it before deleting it, so the input code never keeps a pointer to freed memory.
        IO_SetEventWorld(world_);
    }
    void TearDown() override
    {
        IO_SetEventWorld(nullptr);
        delete world_;
        IO_End();
    }
    // (type, subtype) of every event run, in order.
    Pairs Events() const
    {
        Pairs out;
        for (int i = 0; i < world_->EventCount(); ++i)
            out.emplace_back(world_->EventAt(i).type, world_->EventAt(i).subtype);
        return out;
    }
    // One object listed for every event given, with one instance at (0,0)-(100,100).
    int ObjectWith(const Pairs& events)
    {
        // Returns the instance id from AddInstance, not the object id, because the tests compare
        // instance ids in the recorded events.
        const int o = world_->AddObject();
        for (auto [t, s] : events)
            world_->ListEvent(o, t, s);
        return world_->AddInstance(o, 0, 0, 100, 100);
    }
    IORecordingWorld* world_ = nullptr;
};

// The keyboard cases show the meaning of the event types: 5 runs while a key is held, 9 when it is
// pressed and 10 when it is released. For subtypes, 0 is the no-key event, 1 the any-key event and
// 65 the key itself.
Pairs KeyEventsListed()
{
    return {{5, 0}, {5, 1}, {5, 65}, {9, 0}, {9, 1}, {9, 65}, {10, 0}, {10, 1}, {10, 65}};
}

TEST_F(InputEventsTest, KeyboardPhase)
{
    ObjectWith(KeyEventsListed());
    // Within a step the key's own events come first, then the any-key ones, then the no-key ones.
    // For example, pressing 65 gives held and pressed for 65, then held and pressed for 1, then
    // released for 0, since no key went up.
    struct Case {
        const char* name;
        void (*input)();
        Pairs expected;
    } cases[] = {
        {"no key", [] {}, {{5, 0}, {9, 0}, {10, 0}}},
        {"key 65 pressed", [] { Platform_InjectKeyDown(65); }, {{5, 65}, {9, 65}, {5, 1}, {9, 1}, {10, 0}}},
        {"key 65 held", [] {}, {{5, 65}, {5, 1}, {9, 0}, {10, 0}}},
        {"key 65 released", [] { Platform_InjectKeyUp(65); }, {{10, 65}, {5, 0}, {9, 0}, {10, 1}}},
        {"pressed and released between steps",
         [] {
             Platform_InjectKeyDown(65);
             Platform_InjectKeyUp(65);
         },
         {{10, 65}, {5, 0}, {9, 0}, {10, 1}}},
    };
    // The cases share state and run in order. The held case has no input of its own and relies on
    // key 65 still being down after the pressed case.
    for (const Case& c : cases) {
        world_->ClearEvents();
        c.input();
        IO_StartStep();
        HandleKeyboard();
        EXPECT_EQ(Events(), c.expected) << c.name;
    }
}

TEST_F(InputEventsTest, KeyboardSkipsDeletedDeactivatedAndNewInstances)
{
    const int kept = ObjectWith({{5, 65}, {5, 66}, {5, 1}});
    const int o = world_->AddObject();
    world_->ListEvent(o, 5, 65);
    // Each flag gets its own instance of an object listed for key 65. None of the three appears in
    // the expected list.
    for (uint32_t flags : {0x1u, 0x2u, 0x100000u})
        world_->SetInstanceFlags(world_->AddInstance(o, 0, 0, 1, 1), flags);
    // The keyboard event of key 65 creates an instance of the kept object: it
    // misses the rest of that pass but gets key 66 and the any-key event.
    world_->onPerform = [](IORecordingWorld* w, const IORecordingWorld::Event& e) {
        // Instance 0 is kept, the first instance added, so only its key-65 event creates the new
        // instance, and only once.
        if (e.type == 5 && e.subtype == 65 && e.instance == 0)
            w->AddInstance(0, 0, 0, 1, 1);
    };
    Platform_InjectKeyDown(65);
    Platform_InjectKeyDown(66);
    IO_StartStep();
    HandleKeyboard();
    std::vector<std::pair<int, int>> who;  // (instance, subtype)
    for (int i = 0; i < world_->EventCount(); ++i)
        who.emplace_back(world_->EventAt(i).instance, world_->EventAt(i).subtype);
    // Instance ids follow creation order: kept, then the three flagged ones at kept+1 to kept+3,
    // so the one made during the pass is kept+4.
    const int made = kept + 4;
    EXPECT_EQ(who, (std::vector<std::pair<int, int>>{{kept, 65}, {kept, 66}, {made, 66}, {kept, 1}, {made, 1}}));
}

TEST_F(InputEventsTest, MousePhaseNewerFormatLeftAndRightPressed)
{
    ObjectWith({{6, 0}, {6, 1}, {6, 2}, {6, 3}, {6, 4}, {6, 5}, {6, 12}, {6, 13}, {6, 50}, {6, 51},
                {6, 53}, {6, 54}, {6, 60}, {6, 61}});
    // (50,50) lies inside the instance's (0,0)-(100,100) box.
    world_->pointerX = world_->pointerY = 50;
    Platform_OnMouseDown(1);
    Platform_OnMouseDown(2);
    IO_StartStep();
    HandleMouse();
    // In the newer format the pressed events 4 and 5 come first, each followed by 12 and by its
    // global event 53 or 54. The held block 0, 50, 1, 51 comes after them.
    EXPECT_EQ(Events(), (Pairs{{6, 4}, {6, 12}, {6, 53}, {6, 5}, {6, 12}, {6, 54}, {6, 0}, {6, 50}, {6, 1}, {6, 51}}));

    world_->ClearEvents();
    world_->newerFormat = false;  // the older format: held block first
    // No mouse-up came, so left and right are still held when the middle button goes down. Here
    // the held events run first and the 12 that goes with the new press comes last.
    Platform_OnMouseDown(3);
    IO_StartStep();
    HandleMouse();
    EXPECT_EQ(Events(), (Pairs{{6, 0}, {6, 50}, {6, 1}, {6, 51}, {6, 2}, {6, 12}}));
}

TEST_F(InputEventsTest, MouseUnderPointerNoButtonReleaseWheelAndSideButtons)
{
    ObjectWith({{6, 3}, {6, 7}, {6, 13}, {6, 56}, {6, 60}, {6, 61}});
    world_->pointerX = world_->pointerY = 500;  // outside the instance
    IO_StartStep();
    HandleMouse();
    // Even with no button down, event 3 needs the pointer over the instance.
    EXPECT_EQ(Events(), Pairs{});

    world_->pointerX = world_->pointerY = 10;
    IO_StartStep();
    HandleMouse();
    EXPECT_EQ(Events(), (Pairs{{6, 3}}));

    world_->ClearEvents();
    Platform_OnMouseDown(8);  // side buttons raise nothing of their own
    Platform_OnMouseDown(9);
    Platform_OnMouseDown(4);  // wheel up
    IO_StartStep();
    HandleMouse();
    // Side buttons 8 and 9 add nothing, and wheel up adds 60.
    EXPECT_EQ(Events(), (Pairs{{6, 3}, {6, 60}}));

    world_->ClearEvents();
    // Press and release fall in different steps and HandleMouse only sees the second one. So no
    // press events appear, only the release events 7, 13 and 56, plus 3 because no button is held
    // any more, and 61 for the wheel.
    Platform_OnMouseDown(1);
    IO_StartStep();
    Platform_OnMouseUp(1);
    Platform_OnMouseDown(5);  // wheel down
    IO_StartStep();
    HandleMouse();
    EXPECT_EQ(Events(), (Pairs{{6, 3}, {6, 7}, {6, 13}, {6, 56}, {6, 61}}));
}

TEST_F(InputEventsTest, EnterAndLeave)
{
    // leaveOnly lists only the leave event yet still receives it, so the pointer being inside it
    // is noted without a listed enter event.
    const int leaveOnly = ObjectWith({{6, 11}});
    const int both = ObjectWith({{6, 10}, {6, 11}});
    auto stepAt = [&](int x) {
        world_->ClearEvents();
        world_->pointerX = x;
        world_->pointerY = 50;
        IO_StartStep();
        HandleMouse();
        std::vector<std::pair<int, int>> who;
        for (int i = 0; i < world_->EventCount(); ++i)
            who.emplace_back(world_->EventAt(i).instance, world_->EventAt(i).subtype);
        return who;
    };
    using Who = std::vector<std::pair<int, int>>;
    EXPECT_EQ(stepAt(500), Who{});  // starts outside: nothing
    EXPECT_EQ(stepAt(50), (Who{{both, 10}}));
    EXPECT_EQ(stepAt(60), Who{});  // still inside
    EXPECT_EQ(stepAt(500), (Who{{leaveOnly, 11}, {both, 11}}));
    EXPECT_EQ(stepAt(600), Who{});
}

TEST_F(InputEventsTest, TheEmptyWorldRunsNothingAndTheProfilerSectionCloses)
{
    // Detached here; TearDown's detach and delete still run on world_.
    IO_SetEventWorld(nullptr);
    static int opened = 0, closed = 0;
    opened = closed = 0;
    // The lambdas capture nothing, so the counts are kept in statics.
    g_IOMouseHooks.profileBegin = [](const char* name, int category) {
        EXPECT_STREQ(name, "HandleMouse");
        EXPECT_EQ(category, 6);
        ++opened;
    };
    g_IOMouseHooks.profileEnd = [] { ++closed; };
    Platform_OnMouseDown(1);
    IO_StartStep();
    HandleKeyboard();
    HandleMouse();
    EXPECT_EQ(world_->EventCount(), 0);
    // Only HandleMouse opens a profiler section, and it opens and closes exactly one even with no
    // world attached.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 1);
    // Reset so later tests do not call these lambdas.
    g_IOMouseHooks = IOMouseHooks{};
}

}  // namespace
