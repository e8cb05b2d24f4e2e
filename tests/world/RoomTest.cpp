// Rooms over builder-made games loaded by the runner's two passes: the room
// table and the ROOM reader (and its refusals), instantiation and room start,
// the instance lists' upkeep, and the saved forms of instances and rooms,
// including a mutation sweep over saved records.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "WorldTestSupport.h"
#include "graphics/Graphics_Camera.h"
#include "script/Code_Array.h"
#include "script/Code_Main.h"
#include "vm/Code_Main_Entries.h"
#include "world/Command_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"
#include "world/Room_Seams.h"
#include "world/Room_Start.h"

namespace {

using world_test::WorldTest;

using world_test::MemoryBuffer;

// What the test built-ins saw: "value@id" per call.
std::vector<std::string> g_roomNotes;

// kiln_note(n): notes n and self's id.
void RoomNote(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    // Returns undefined and records a note per call: the argument's value, or -1 when none is
    // given, then the id of self, or -1 when self is not an instance. For example, kiln_note(14)
    // called from instance 100001 records "14@100001".
    SetUndefined(&result);
    const int32_t id = IsInstance(self) ? self->i_id : -1;
    g_roomNotes.push_back(std::to_string(argc > 0 ? GetArgInt32(args, 0) : -1) + "@" + std::to_string(id));
}

// kiln_skip(id): gives that instance the skip-creation-once flag.
void Skip(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Sets the flag only when the id names a live instance in the id map; an unknown id or a
    // missing argument does nothing.
    SetUndefined(&result);
    if (argc > 0)
        if (CInstance* i = InstanceIdMap_Find(GetArgInt32(args, 0)))
            i->m_instFlags |= IF_SKIP_CREATE;
}

// Builds one code block in the builder's text form that pushes value, converts it to a variant,
// calls kiln_note with one argument and discards the result. Extra is placed before the exit, so
// it runs after the note. For example, NoteCode("pre", 14) makes a block named pre that notes 14.
std::string NoteCode(const char* name, int value, const char* extra = "")
{
    return std::string("code ") + name + "\n push.d " + std::to_string(value) +
           "\n conv.d.v\n call.i kiln_note 1\n popz.v\n" + extra + " exit.i\nend\n";
}

// Room-made background sizes for the stretch case.
bool BackgroundSize(int32_t index, int32_t* w, int32_t* h)
{
    // Only background 3 has a known size, 64 by 32; any other index answers false, so its stretch
    // scale stays 1.
    if (index != 3)
        return false;
    *w = 64;
    *h = 32;
    return true;
}

// Holds the indices passed on the last call of the sequence-load hook; SetUp clears it for each
// test.
std::vector<int32_t> g_sequences;
void RecordSequences(CRoom*, const int32_t* indices, int32_t count)
{
    g_sequences.assign(indices, indices + count);
}

// Fixture that resets the recording globals and hooks, installs the two test built-ins, and loads
// builder-made games through the base's loader.
class RoomTest : public WorldTest {
protected:
    void SetUp() override
    {
        // The base is set up first; the recorders, rollback state and hooks are then reset or
        // installed before any load, because loading a room already asks the background and
        // sequence hooks.
        WorldTest::SetUp();
        g_roomNotes.clear();
        g_sequences.clear();
        RoomCollisionRecorder = RoomCollisionRecord{};
        RoomRollback = RoomRollbackT{};
        RoomBackgroundHooks.size = BackgroundSize;
        RoomSequenceHooks.load = RecordSequences;
        builtins_ = {{"kiln_note", RoomNote}, {"kiln_skip", Skip}};
        // The hook always reports the code tables as ready.
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
    }
    void TearDown() override
    {
        // The rooms end first, while the hooks and code entries they were loaded with are still in
        // place; then every hook goes back to its default and the code entries are cleared before
        // the base tear-down.
        Room_End();
        RoomBackgroundHooks = RoomBackgroundHooksT{};
        RoomSequenceHooks = RoomSequenceHooksT{};
        RoomGeometryHooks = RoomGeometryHooksT{};
        RoomRollback = RoomRollbackT{};
        CodeEntries_Clear();
        WorldTest::TearDown();
    }

    // Builds a whole text (its own header) and runs both passes.
    bool LoadText(const std::string& text)
    {
        // On a build failure only the first error is reported, by its line and message, and
        // nothing is loaded; this reads errors[0], so a failed build must leave at least one
        // error.
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build(text, file_, errors)) {
            ADD_FAILURE() << "line " << errors[0].line << ": " << errors[0].message;
            return false;
        }
        return LoadFile();
    }

    // The file offset of room i's entry.
    uint32_t EntryOf(int i) const { return Get32(ChunkAt("ROOM") + 4 + 4 * size_t(i)); }

    // Follows m_activeHead through m_pNextInRoom, so the ids come out in active-list order.
    static std::vector<int32_t> ActiveIds(CRoom* room)
    {
        std::vector<int32_t> ids;
        for (CInstance* i = room->m_activeHead; i != nullptr; i = i->m_pNextInRoom)
            ids.push_back(i->i_id);
        return ids;
    }

    // Reads the "message" member of the thrown object; gives an empty string when the member is
    // missing or has no string text.
    static std::string ErrorMessage(const VXKSLException& e)
    {
        const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
        const char* text = m != nullptr ? ValueStringText(*m) : nullptr;
        return text != nullptr ? text : "";
    }
};

// ---- the table ----------------------------------------------------------------------------------

TEST_F(RoomTest, TableHolesNamesAndRunTimeRooms)
{
    // "rooms 0 2" makes the order 0 then 2, and room-empty leaves a hole at index 1. So there are
    // three slots but two existing rooms, the hole and an index past the end both give
    // "<undefined>", and Room_Next(0) steps over the hole to 2.
    ASSERT_TRUE(LoadText("header\n version 17\n rooms 0 2\nend\n"
                         "room rm_a\nend\nroom-empty\nroom rm_c\nend\n")) << log_;
    EXPECT_EQ(Room_Count(), 3);
    EXPECT_TRUE(Room_Exists(0));
    EXPECT_FALSE(Room_Exists(1));
    EXPECT_TRUE(Room_Exists(2));
    EXPECT_EQ(std::string(Room_GetName(1)), "<undefined>");
    EXPECT_EQ(std::string(Room_GetName(2)), "rm_c");
    EXPECT_EQ(std::string(Room_GetName(7)), "<undefined>");
    EXPECT_EQ(Room_FindByName("rm_c"), 2);
    EXPECT_EQ(Room_FindByName("nothing"), -1);
    EXPECT_EQ(Room_CountExisting(), 2);
    EXPECT_EQ(Room_Next(0), 2);
    EXPECT_EQ(Room_Previous(2), 0);

    // Added rooms take the next index and stay out of the order.
    for (int i = 3; i < 10; ++i)
        ASSERT_EQ(Room_Add(), i);
    // After the seven rooms 3 to 9 are added, the next is 10, named after its index with speed 30.
    // Added rooms never join the order, so the order count stays 2 and both neighbours of room 10
    // are -1.
    EXPECT_EQ(Room_Add(), 10);
    EXPECT_EQ(std::string(Room_GetName(10)), "__newroom10");
    EXPECT_EQ(Room_Find(10)->m_speed, 30);
    EXPECT_EQ(Room_OrderCount(), 2);
    EXPECT_EQ(Room_Next(10), -1);
    EXPECT_EQ(Room_Previous(10), -1);
    EXPECT_EQ(Room_Next(2), -1);  // the last has no next

    // Duplicates copy the definition into a room that owns its records;
    // assign replaces the target with copies and makes no instances.
    CRoom* a = Room_Find(0);
    // The wider room and its one record show what a duplicate copies. Word 0 of the copied record
    // reads 5 for the x of 5.7.
    a->m_width = 1000;
    a->AddInstanceRecord(0, 5.7f, 6.2f);
    // The hole cannot be duplicated. The copy takes index 11, the next after 10, and its record
    // pointer differs from the source's, so the copy owns its own records.
    EXPECT_EQ(Room_Duplicate(1), -1);
    const int32_t dup = Room_Duplicate(0);
    EXPECT_EQ(dup, 11);
    EXPECT_EQ(Room_Find(dup)->m_width, 1000);
    ASSERT_EQ(Room_Find(dup)->m_instanceRecords.count, 1);
    EXPECT_NE(Room_Find(dup)->m_instanceRecords.records[0], a->m_instanceRecords.records[0]);
    EXPECT_EQ(RoomRecord_I32(Room_Find(dup)->m_instanceRecords.records[0], 0), 5);
    // Assigning into the hole fails. Assigning into room 2 copies the width and records but keeps
    // the name rm_c and adds nothing to the instance id map.
    const int32_t before = InstanceIdMap_Count();
    EXPECT_FALSE(Room_Assign(1, 0));
    EXPECT_TRUE(Room_Assign(2, 0));
    EXPECT_EQ(Room_Find(2)->m_width, 1000);
    EXPECT_EQ(Room_Find(2)->m_instanceRecords.count, 1);
    EXPECT_EQ(InstanceIdMap_Count(), before);
    EXPECT_EQ(std::string(Room_GetName(2)), "rm_c");
}

// "rooms 4 1 6" writes an order of three rooms. The word holding that count sits at byte 100 of
// GEN8 for version 9, 112 for version 11 and 128 for version 14. Room_Next(1) is 6 because 1 is
// followed by 6 in that order.
TEST_F(RoomTest, TheRoomOrderSitsWhereTheFormatPutsIt)
{
    const struct {
        int version;
        size_t at;
    } cases[] = {{9, 100}, {11, 112}, {14, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(LoadText("header\n version " + std::to_string(c.version) + "\n rooms 4 1 6\nend\n")) << log_;
        EXPECT_EQ(Get32(ChunkAt("GEN8") + c.at), 3u);
        EXPECT_EQ(Room_OrderCount(), 3);
        EXPECT_EQ(Room_First(), 4);
        EXPECT_EQ(Room_Last(), 6);
        EXPECT_EQ(Room_Next(1), 6);
        EXPECT_EQ(Room_GetLastTileId(), 10000000);  // the header's last tile id
        EXPECT_EQ(Room_GetLastInstanceId(), 100000);
        // Ending the rooms and the world in each case lets the next case's load start from an
        // empty table.
        Room_End();
        World_End();
    }
}

// ---- the entry ------------------------------------------------------------------------------------

TEST_F(RoomTest, EntryFieldsByVersion)
{
    // Room 0 has a view, two backgrounds (3 and 9), physics, one instance and an empty tile list.
    // Room 1's flags carry 0x0003 in the high half, the entry version 3 that hands its sequence
    // list on, and its instance list is empty.
    ASSERT_TRUE(Load("code rc\n exit.i\nend\nobject a\nend\n"
                     "room layered\n caption \"Hi\"\n size 640 480\n flags 0x00020001\n code rc\n"
                     " physics 1 0 9.8 0.5\n"
                     " background 1 0 3 0 0 1 1 0 0 1\n background 1 0 9 0 0 1 1 0 0 1\n"
                     " view 1 100 50 320 240 0 0 640 480 32 32 -1 -1 0\n"
                     " instance 10 20 0 100001 rc -1 1 1 1 0 0x80FF0000 0\n"
                     " empty tiles\nend\n"
                     "room empty_list\n empty instances\n flags 0x00030004\n sequences 4 -1 2\nend\n"))
        << log_;
    CRoom* r = Room_Find(0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->m_pCaption, "Hi");
    EXPECT_TRUE(r->m_viewsEnabled);
    EXPECT_FALSE(r->m_clearBeforeViews);
    EXPECT_TRUE(r->m_clearDisplayBuffer);
    EXPECT_NE(r->m_pCreationCode, nullptr);
    // Gravity stays truncated to a whole number.
    EXPECT_EQ(r->m_gravityY, 9);
    // The physics world keeps the gravity as a float, 9.0, taken from the truncated whole number
    // rather than from 9.8.
    ASSERT_NE(r->m_pPhysicsWorld, nullptr);
    EXPECT_EQ(r->m_pPhysicsWorld->gravityY, 9.0f);
    // Stretched over a 64 x 32 background in 640 x 480; an unknown one keeps 1.
    EXPECT_EQ(r->m_pBackgrounds[0]->xScale, 10.0f);
    EXPECT_EQ(r->m_pBackgrounds[0]->yScale, 15.0f);
    EXPECT_EQ(r->m_pBackgrounds[1]->xScale, 1.0f);
    // The layered format makes a camera over the view's rectangle, in the
    // camera manager the real start-up hands the rooms (where drawing finds
    // it), not in the world's own table.
    EXPECT_EQ(RoomCamera_Get(r->m_pViews[0]->cameraId), nullptr);
    CCamera* camera = g_CM.GetCamera(r->m_pViews[0]->cameraId);
    ASSERT_NE(camera, nullptr);
    // The camera is centred on the view's rectangle: 100 + 320 / 2 = 260 across and 50 + 240 / 2 =
    // 170 down.
    EXPECT_EQ(camera->viewX + camera->viewWidth / 2, 260.0f);
    EXPECT_EQ(camera->viewY + camera->viewHeight / 2, 170.0f);
    EXPECT_EQ(RoomCamera_StartIndex(), RoomCamera_LastId() + 1);
    EXPECT_EQ(g_CM.StartIndex(), RoomCamera_StartIndex());
    // The record's code fields now hold code-entry indices.
    const uint8_t* record = r->m_instanceRecords.records[0];
    // The word at byte 16 of the record holds the index of code entry rc, which is entry 0. The
    // word at byte 44 holds an index of zero or more that names no code entry.
    CCode* code = GetCodeEntry(RoomRecord_I32(record, 16));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->m_index, 0);
    EXPECT_GE(RoomRecord_I32(record, 44), 0);
    EXPECT_EQ(GetCodeEntry(RoomRecord_I32(record, 44)), nullptr);
    EXPECT_TRUE(r->m_hasTileRecords);
    // Entry version 2 reads no sequences; version 3 hands them on.
    CRoom* e = Room_Find(1);
    // Room 1's flags give no display-buffer clear, and its sequence indices reach the hook
    // unchanged, including the -1.
    EXPECT_FALSE(e->m_clearDisplayBuffer);
    EXPECT_EQ(g_sequences, (std::vector<int32_t>{4, -1, 2}));
    // The empty instance list is patched away in the file image.
    EXPECT_EQ(Get32(EntryOf(1) + 48), 0u);
    // With the list word patched to 0, the room reports no instance records and has no record
    // array.
    EXPECT_FALSE(e->m_hasInstanceRecords);
    EXPECT_EQ(e->m_instanceRecords.records, nullptr);
}

// A room that cannot be read after one whose view made a camera: the load
// fails, and that camera still lies below the start index, among those
// freeing the definitions frees.
TEST_F(RoomTest, CamerasOfRoomsReadBeforeADamagedOneStayBelowTheStart)
{
    // The game is built but not loaded, so the image can be damaged before the runner reads it.
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build("header\n version 17\nend\n"
                                  "room seen\n size 64 64\n flags 0x00020001\n"
                                  " view 1 0 0 64 64 0 0 64 64 32 32 -1 -1 0\nend\n"
                                  "room damaged\n size 64 64\nend\n",
                                  file_, errors));
    const std::string tag = "ROOM";
    const auto at = std::search(file_.begin(), file_.end(), tag.begin(), tag.end());
    ASSERT_NE(at, file_.end());
    // The ROOM chunk starts with its tag and size, then the room count; the table of entry offsets
    // follows. Room 1's offset therefore sits 4 bytes past this point.
    const size_t offsets = size_t(at - file_.begin()) + 8 + 4;  // tag, size, count
    const uint32_t outside = 0xFFFFFFF0u;
    // Room 1's entry now points far outside the file, while room 0, with its view, is still read
    // first.
    memcpy(file_.data() + offsets + 4, &outside, 4);
    // The load fails, yet room 0 stays in the table with its camera, and that camera's id lies
    // below the camera manager's start index.
    EXPECT_FALSE(LoadFile());
    const CRoom* seen = Room_Find(0);
    ASSERT_NE(seen, nullptr);
    ASSERT_NE(g_CM.GetCamera(seen->m_pViews[0]->cameraId), nullptr);
    EXPECT_LT(seen->m_pViews[0]->cameraId, g_CM.StartIndex());
}

TEST_F(RoomTest, FormatFiveReadsNoPhysicsWhateverTheBytesHold)
{
    // Format 5 is loaded even though the builder wrote physics values and four extra words, and
    // the room comes out with no physics world, physics off and gravity 0.
    ASSERT_TRUE(Load("room r\n flags 0x00020000\n physics 1 3 9.8 0.5\n unread 1 2 3 4\nend\n", 5)) << log_;
    CRoom* r = Room_Find(0);
    EXPECT_EQ(r->m_pPhysicsWorld, nullptr);
    EXPECT_FALSE(r->m_physicsEnabled);
    EXPECT_EQ(r->m_gravityY, 0);
}

// Entries that do not fit the file are load errors, not crashes.
TEST_F(RoomTest, BadEntriesAreRefused)
{
    // The game has one background, one view and one instance, so each list that a case points at
    // exists in the image.
    const std::string game = "room r\n background 1 0 3 0 0 1 1 0 0 1\n view 1 0 0 1 1 0 0 1 1 1 1 1 1 1\n"
                             " instance 0 0 0 100001 -1 -1 1 1 1 0 0 0\nend\n";
    struct Case {
        const char* name;
        size_t field;  // in the entry; the list's count word when list is set
        bool list;
        uint32_t value;
    } cases[] = {
        {"name outside the file", 0, false, 0x7FFFFFF0},
        {"nine backgrounds", 40, true, 9},
        {"nine views", 44, true, 9},
        {"instance count past the end", 48, true, 0x10000000},
        {"instance list outside the file", 48, false, 0xFFFFFFF0},
        {"creation code outside CODE", 32, false, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit status and the game-ending flag are reset, so a fatal error from the previous
        // case does not carry into this one.
        ExitStatus() = -1;
        // Each case is a fresh run: the previous case's fatal error is over.
        g_GameEnding = false;
        ASSERT_TRUE(Load(game)) << log_;
        const uint32_t entry = EntryOf(0);
        Room_End();
        World_End();
        // For a list case, the entry word is the list's file offset and the count word found there
        // is overwritten. For example, "nine views" reads the offset at entry + 44 and writes 9
        // into that list's count.
        const size_t at = c.list ? Get32(entry + c.field) : entry + c.field;
        Put32(at, c.value);
        EXPECT_FALSE(LoadFile());
        // Each refusal is logged with the room's number.
        EXPECT_NE(log_.find("Room 0"), std::string::npos) << log_;
    }
}

// ---- instantiation and room start ---------------------------------------------------------------

TEST_F(RoomTest, RoomStartRunsCreationInItsOrder)
{
    // Object a has four event blocks that note 14, 0, 72 and 74. The records are: instance 100001
    // with creation code cc and pre-creation code pc; instance 100009 with object -1; instance
    // 100002, whose creation code cc2 notes 102 and then sets the skip flag on 100003; and
    // instance 100003. One tile is added with alpha 0x80.
    const std::string text = NoteCode("pre", 14) + NoteCode("cre", 0) + NoteCode("gs", 72) + NoteCode("rs", 74) +
                             NoteCode("pc", 101) + NoteCode("cc", 100) +
                             NoteCode("cc2", 102, " push.d 100003\n conv.d.v\n call.i kiln_skip 1\n popz.v\n") +
                             NoteCode("room_code", 200) +
                             "object a\n event 14 0 pre\n event 0 0 cre\n event 7 2 gs\n event 7 4 rs\nend\n"
                             "room r\n code room_code\n"
                             " instance 1 2 0 100001 cc pc 2 3 0.5 4 0x80FF0000 30\n"
                             " instance 0 0 -1 100009 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 0 100002 cc2 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 0 100003 cc -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " tile 4 5 1 0 0 16 16 100 10000057 1 1 0x80FFFFFF\nend\n";
    ASSERT_TRUE(Load(text)) << log_;
    ASSERT_TRUE(Room_StartRoom(0, true));
    // Each instance runs event 14, its pre-creation code, event 0 and then its creation code, in
    // record order. Instance 100003 runs none of these, because 100002's code flagged it, so all
    // instances exist before any code runs. Then event 7/2 runs for every instance, then the room
    // code, and last event 7/4 for every instance.
    EXPECT_EQ(g_roomNotes, (std::vector<std::string>{"14@100001", "101@100001", "0@100001", "100@100001", "14@100002",
                                                  "0@100002", "102@100002", "72@100001", "72@100002", "72@100003",
                                                  "200@0", "74@100001", "74@100002", "74@100003"}));
    CRoom* room = Room_Current();
    ASSERT_NE(room, nullptr);
    // Instance 100009, whose object is -1, is never made.
    EXPECT_EQ(ActiveIds(room), (std::vector<int32_t>{100001, 100002, 100003}));  // the negative object made nothing
    CInstance* first = InstanceIdMap_Find(100001);
    // 0x80FF0000 splits into blend 0xFF0000 and alpha 0x80, so the alpha is 128/255.
    EXPECT_EQ(first->i_imageblend, 0xFF0000u);
    EXPECT_FLOAT_EQ(first->i_imagealpha, 128.0f / 255.0f);
    EXPECT_EQ(first->i_imagescalex, 2.0f);
    EXPECT_EQ(first->i_imageindex, 4.0f);
    EXPECT_EQ(first->i_imageangle, 30.0f);
    EXPECT_TRUE(first->m_instFlags & IF_CREATED);
    CInstance* third = InstanceIdMap_Find(100003);
    // The skipped instance ends with neither the skip flag nor the created flag, and the list of
    // ids awaiting creation is empty.
    EXPECT_EQ(third->m_instFlags & (IF_SKIP_CREATE | IF_CREATED), 0u);
    EXPECT_TRUE(room->m_creationIds.empty());
    ASSERT_EQ(room->m_tiles.size(), 1u);
    EXPECT_EQ(room->m_tiles[0].id, 10000057);
    EXPECT_EQ(room->m_tiles[0].x, 4.0f);
    EXPECT_FLOAT_EQ(room->m_tiles[0].alpha, 128.0f / 255.0f);

    // Room end carries nothing here and drops the room; the instances leave
    // the id map.
    Room_EndRoom();
    // The room is not persistent, so its runtime copy is gone and its instances have left the id
    // map.
    EXPECT_EQ(Room_Current(), nullptr);
    EXPECT_EQ(Room_GetRuntime(0), nullptr);
    EXPECT_EQ(InstanceIdMap_Find(100001), nullptr);
}

TEST_F(RoomTest, CarriedInstancesWinIdClashesAndArriveOnTheirLayer)
{
    // Object a is persistent and object b is not. Room two also has a record with id 100001, of
    // object b, and a record with id 100002.
    ASSERT_TRUE(Load("object a\n persistent 1\nend\nobject b\nend\n"
                     "room one\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                     "room two\n instance 0 0 1 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                     " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"))
        << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CInstance* carried = InstanceIdMap_Find(100001);
    ASSERT_NE(carried, nullptr);
    Room_EndRoom();
    ASSERT_EQ(RoomCarriedInstances.size(), 1u);
    ASSERT_TRUE(Room_StartRoom(1, false));
    CRoom* room = Room_Current();
    // The carried instance joins after the room's own instance and keeps its id; the record that
    // clashed with it makes nothing.
    EXPECT_EQ(ActiveIds(room), (std::vector<int32_t>{100002, 100001}));
    EXPECT_EQ(InstanceIdMap_Find(100001), carried);
    EXPECT_EQ(carried->i_objindex, 0);  // not the record's object
    EXPECT_TRUE(carried->m_instFlags & IF_ON_LAYER);
    EXPECT_TRUE(RoomCarriedInstances.empty());
}

TEST_F(RoomTest, APersistentRoomIsStoredAndEnteredAgainAsItWas)
{
    ASSERT_TRUE(Load(NoteCode("cre", 0) + "object a\n event 0 0 cre\nend\n"
                     "room kept\n persistent 1\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                     "room other\nend\n"))
        << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CInstance* a = InstanceIdMap_Find(100001);
    a->i_x = 33;
    // A persistent room keeps its runtime copy. Its instances leave the id map and the object
    // lists but keep their state, here x = 33.
    Room_EndRoom();
    ASSERT_NE(Room_GetRuntime(0), nullptr);
    EXPECT_EQ(InstanceIdMap_Find(100001), nullptr);
    EXPECT_FALSE(a->InObjectLists());
    ASSERT_TRUE(Room_StartRoom(1, false));
    Room_EndRoom();
    g_roomNotes.clear();
    // Entering again reuses the stored room, so the same instance returns to the map and the
    // lists, and no create event runs.
    ASSERT_TRUE(Room_StartRoom(0, false));
    EXPECT_EQ(Room_Current(), Room_GetRuntime(0));
    EXPECT_EQ(InstanceIdMap_Find(100001), a);  // the same instance, not made again
    EXPECT_EQ(a->i_x, 33.0f);
    EXPECT_TRUE(a->InObjectLists());
    EXPECT_TRUE(g_roomNotes.empty());  // no create event the second time
}

TEST_F(RoomTest, ActiveListOrderActivationAndTheManagedGuard)
{
    // Object 0 is plain and object 1 is managed. CreateInstanceAtDepth takes depth, object, x and
    // y, in that order.
    ASSERT_TRUE(Load("object a\nend\nobject m\n managed 1\nend\nroom r\nend\n")) << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CRoom* room = Room_Current();
    CInstance* a = room->CreateInstanceAtDepth(0, 0, 0, 0);
    CInstance* b = room->CreateInstanceAtDepth(10, 0, 0, 0);
    CInstance* c = room->CreateInstanceAtDepth(0, 0, 0, 0);
    // The depth-10 instance goes after both depth-0 instances, which keep the order they were made
    // in; each creation adds one insert to the collision recorder.
    EXPECT_EQ(ActiveIds(room), (std::vector<int32_t>{a->i_id, c->i_id, b->i_id}));
    EXPECT_EQ(room->m_activeCount, 3);
    EXPECT_EQ(RoomCollisionRecorder.inserts, 3);

    // Both ways, with the in-deactivated-list flag following.
    c->Deactivate();
    // Deactivating takes effect only once ApplyActivationChanges runs. The instance then moves to
    // the deactivated list and leaves the object lists.
    room->ApplyActivationChanges();
    EXPECT_EQ(ActiveIds(room), (std::vector<int32_t>{a->i_id, b->i_id}));
    EXPECT_EQ(room->m_deactivatedHead, c);
    EXPECT_TRUE(c->m_instFlags & IF_IN_DEACTIVATED_LIST);
    EXPECT_FALSE(c->InObjectLists());
    c->Activate();
    room->ApplyActivationChanges();
    EXPECT_EQ(ActiveIds(room), (std::vector<int32_t>{a->i_id, c->i_id, b->i_id}));
    EXPECT_FALSE(c->m_instFlags & IF_IN_DEACTIVATED_LIST);
    EXPECT_TRUE(c->InObjectLists());

    // The rollback guard refuses a managed instance and makes nothing.
    RoomRollback.guardCount = 1;
    const int32_t lastId = InstanceId;
    try {
        room->CreateInstanceAtDepth(0, 1, 0, 0);
        ADD_FAILURE() << "no error";
    } catch (const VXKSLException& e) {
        EXPECT_EQ(ErrorMessage(e), "Unable to create managed object during draw or destroy event and before the "
                                   "rollback start event. No error");
    }
    EXPECT_EQ(InstanceId, lastId);
    EXPECT_EQ(room->m_activeCount, 3);
    EXPECT_NE(room->CreateInstanceAtDepth(0, 0, 0, 0), nullptr);  // an unmanaged one is fine
}

TEST_F(RoomTest, RemovalRebuildsTheTreeOnlyAboveTheThreshold)
{
    ASSERT_TRUE(Load("object a\nend\nroom r\nend\n")) << log_;
    // 250 marked instances stay at the limit and 251 pass it. One extra, unmarked instance is made
    // each time, so the room keeps one.
    for (int n : {250, 251}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(Room_StartRoom(0, false));
        CRoom* room = Room_Current();
        for (int i = 0; i < n + 1; ++i)
            room->CreateInstanceAtDepth(0, 0, 0, 0)->m_instFlags |= i < n ? IF_MARKED : 0;
        // The pending count matches the number of marks that RemoveMarkedInstances clears.
        RoomPendingDeletions = n;
        RoomCollisionRecorder = RoomCollisionRecord{};
        // Count the removals the tree is asked for; each still reaches the tree.
        static int removals;
        // Reset for each case. The lambda captures nothing, so it can be stored as a plain
        // function and reach the static only by name.
        removals = 0;
        CollisionTreeHooks.remove = [](CInstance* instance) {
            ++removals;
            CollisionTree_RemoveCore(instance);
        };
        room->RemoveMarkedInstances(false);
        EXPECT_EQ(room->m_activeCount, 1);
        // With 251 removals the tree is destroyed and rebuilt once; with 250 neither happens, yet
        // in both cases every removal still calls the remove hook.
        EXPECT_EQ(RoomCollisionRecorder.destroys, n >= 251 ? 1 : 0);
        EXPECT_EQ(RoomCollisionRecorder.rebuilds, n >= 251 ? 1 : 0);
        CollisionTreeHooks.remove = nullptr;
        EXPECT_EQ(removals, n);
        EXPECT_EQ(RoomPendingDeletions, 0);
        Room_EndRoom();
    }
}

TEST_F(RoomTest, ADeferredDestroyAtTheThresholdFrameWaits)
{
    ASSERT_TRUE(Load("object a\nend\nroom r\nend\n")) << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CRoom* room = Room_Current();
    CInstance* waits = room->CreateInstanceAtDepth(0, 0, 0, 0);
    CInstance* goes = room->CreateInstanceAtDepth(0, 0, 0, 0);
    // With the threshold at 5, the instance deferred to frame 4 goes and the one deferred to frame
    // 5 waits; a frame equal to the threshold is not yet confirmed.
    waits->m_instFlags |= IF_DEFERRED_DESTROY;
    waits->m_deferredDestroyFrame = 5;
    goes->m_instFlags |= IF_DEFERRED_DESTROY;
    goes->m_deferredDestroyFrame = 4;
    RoomPendingDeferredDestroys = 2;
    RoomRollback.thresholdFrame = 5;
    room->RemoveMarkedInstances(false);
    EXPECT_EQ(ActiveIds(room), (std::vector<int32_t>{waits->i_id}));
    EXPECT_EQ(RoomPendingDeferredDestroys, 1);
    // The final pass takes the current frame plus one.
    RoomRollback.currentFrame = 5;
    // The final pass compares against current frame + 1 = 6, so frame 5 now goes as well.
    room->RemoveMarkedInstances(true);
    EXPECT_EQ(room->m_activeCount, 0);
}

// While a session runs, destroying a managed instance runs its destroy
// event and defers the rest to the confirmed frame; an unmanaged one goes
// at once. Under the lock destroying and changing a managed one is refused.
TEST_F(RoomTest, ASessionDefersTheDestroyOfManagedInstancesAndTheLockRefusesIt)
{
    ASSERT_TRUE(Load("object a\nend\nobject m\n managed 1\nend\nroom r\nend\n")) << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CRoom* room = Room_Current();
    CInstance* plain = room->CreateInstanceAtDepth(0, 0, 0, 0);
    CInstance* managed = room->CreateInstanceAtDepth(0, 1, 0, 0);
    CInstance* locked = room->CreateInstanceAtDepth(0, 1, 0, 0);
    RoomRollback.active = true;
    RoomRollback.currentFrame = 3;
    // The plain instance is only marked. The managed one is deferred to the current frame, 3, and
    // not marked, and the deferred count rises to 1.
    Command_InstanceDestroy(plain);
    Command_InstanceDestroy(managed);
    EXPECT_TRUE(plain->m_instFlags & IF_MARKED);
    EXPECT_EQ(managed->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY), IF_DEFERRED_DESTROY);
    EXPECT_EQ(managed->m_deferredDestroyFrame, 3);
    EXPECT_EQ(RoomPendingDeferredDestroys, 1);
    // A threshold of 3 keeps the managed instance deferred to frame 3; a threshold of 4 removes
    // it.
    RoomRollback.thresholdFrame = 3;
    room->RemoveMarkedInstances(false);
    auto present = [room](CInstance* i) {
        const std::vector<int32_t> ids = ActiveIds(room);
        return std::find(ids.begin(), ids.end(), i->i_id) != ids.end();
    };
    EXPECT_TRUE(present(managed));  // its frame is not confirmed yet
    RoomRollback.thresholdFrame = 4;
    room->RemoveMarkedInstances(false);
    EXPECT_FALSE(present(managed));
    EXPECT_TRUE(present(locked));

    RoomRollback.guardCount = 1;
    RoomRollback.guardReason = "the reason";
    // Both calls throw with the set reason text appended, and the locked instance keeps its flags
    // and its object index.
    for (bool change : {false, true}) {
        try {
            if (change)
                Command_InstanceChange(locked, 0, true);
            else
                Command_InstanceDestroy(locked);
            ADD_FAILURE() << "no error";
        } catch (const VXKSLException& e) {
            EXPECT_EQ(ErrorMessage(e), change ? "Unable to change managed object: the reason"
                                              : "Unable to destroy managed object during draw or destroy event and "
                                                "before the rollback start event. the reason");
        }
    }
    EXPECT_EQ(locked->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY | IF_DESTROYED), 0u);
    EXPECT_EQ(locked->i_objindex, 1);
}

TEST_F(RoomTest, TilesSortDeepestFirstAndTheDumpStopsAtAThousand)
{
    ASSERT_TRUE(Load("object a\nend\nroom r\nend\n")) << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    CRoom* room = Room_Current();
    // Depths 1, 5, 1 and 9 get ids 0 to 3. Sorted deepest first this gives 3, 1, then 0 and 2 in
    // their original order.
    for (float depth : {1.0f, 5.0f, 1.0f, 9.0f}) {
        RoomTile t;
        t.depth = depth;
        t.id = static_cast<int32_t>(room->m_tiles.size());
        room->m_tiles.push_back(t);
    }
    room->SortTilesByDepth();
    std::vector<int32_t> order;
    for (const RoomTile& t : room->m_tiles)
        order.push_back(t.id);
    EXPECT_EQ(order, (std::vector<int32_t>{3, 1, 0, 2}));  // equal depths keep their order

    for (int i = 0; i < 1500; ++i)
        room->CreateInstanceAtDepth(0, 0, 0, 0);
    CaptureStdout capture;
    room->DumpActiveList();
    const std::string out = capture.Finish();
    EXPECT_EQ(out.rfind("Dump active list\n", 0), 0u);
    // The dump writes a heading line and then stops after 1000 of the 1500 instances, making 1001
    // newlines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1001);
}

TEST_F(RoomTest, ClearingAnotherRoomLeavesTheCurrentTreeAlone)
{
    ASSERT_TRUE(Load("object a\nend\nroom r\nend\n")) << log_;
    ASSERT_TRUE(Room_StartRoom(0, false));
    RoomCollisionRecorder = RoomCollisionRecord{};
    // A room that is not the current one can be cleared without rebuilding the collision tree;
    // clearing the current room rebuilds it once.
    CRoom other;
    other.Clear();
    EXPECT_EQ(RoomCollisionRecorder.rebuilds, 0);
    Room_Current()->Clear();
    EXPECT_EQ(RoomCollisionRecorder.rebuilds, 1);
}

// A game played after another in the same process: its instances share a
// prototype rooted in its own root container, never the last game's (which
// went with that game, while the new container may take its address).
TEST_F(RoomTest, TheNextGamesInstancesShareThatGamesOwnPrototype)
{
    const std::string game = "variable hp\nobject a\nend\nroom r\nend\n";
    // Each play loads the game, makes two instances, and checks that they share one prototype
    // found in the current root container and that a variable set on one reads back as the real 7.
    auto play = [&] {
        EXPECT_TRUE(Load(game)) << log_;
        EXPECT_TRUE(Room_StartRoom(0, false));
        CInstance* first = Room_Current()->CreateInstanceAtDepth(0, 0, 0, 0);
        CInstance* second = Room_Current()->CreateInstanceAtDepth(0, 0, 0, 0);
        EXPECT_EQ(first->m_prototype, second->m_prototype);
        VXObjectBase* prototype = first->m_prototype;
        EXPECT_NE(g_pRootContainer->m_pObjects->Find(prototype), nullptr) << "rooted in this game";
        EXPECT_STREQ(prototype->m_class, "[[Instance]]");
        RValue v;
        SetReal(&v, 7);
        EXPECT_TRUE(Variable_SetValue(second, Variable_FindOrAdd("hp"), ARRAY_INDEX_WHOLE, &v));
        RValue out;
        EXPECT_TRUE(Variable_GetValue(second, Variable_FindOrAdd("hp"), ARRAY_INDEX_WHOLE, &out, false, false));
        EXPECT_EQ(ValueKind(out), VALUE_REAL);
        EXPECT_EQ(out.val, 7.0);
    };
    play();
    // The whole of game end and the next game's start, as the runner chains
    // games; by the third game the release build's pools give the new root
    // container the last one's address.
    for (int i = 0; i < 3; ++i) {
        // The full tear-down and set-up between plays run the same path as ending one game and
        // starting the next.
        TearDown();
        SetUp();
        play();
    }
}

// ---- saved instances ---------------------------------------------------------------------------------

class RoomSaveTest : public RoomTest {
protected:
    void SetUp() override
    {
        RoomTest::SetUp();
        // Every test starts inside room 0 of a game with five variables, objects 0 and 1, and two
        // rooms. An ASSERT failure here leaves SetUp early, with room_ still null.
        ASSERT_TRUE(Load("variable hp\nvariable name\nvariable bag\nvariable rec\nvariable p\n"
                         "object a\nend\nobject b\nend\nroom r\nend\nroom s\nend\n"))
            << log_;
        ASSERT_TRUE(Room_StartRoom(0, false));
        room_ = Room_Current();
    }
    // Variable_FindOrAdd gives the slot id, adding the name when it is not yet known.
    int32_t Id(const char* name) { return Variable_FindOrAdd(name); }
    CRoom* room_ = nullptr;
};

TEST_F(RoomSaveTest, AnInstanceRoundTripsEveryFieldAndValueKind)
{
    CInstance* a = room_->CreateInstanceAtDepth(7, 0, 10, 20);
    a->i_speed = 3;
    a->i_timer[11] = 9;
    // The box is marked dirty, so Save must call the geometry hook before writing it.
    a->m_instFlags |= IF_PERSISTENT | IF_BBOX_DIRTY;
    a->PathTimeline()->pathPosition = 0.25f;
    a->PathTimeline()->timelineIndex = 4;
    RValue v;
    SetReal(&v, 42);
    Variable_SetValue(a, Id("hp"), ARRAY_INDEX_WHOLE, &v);
    MakeStringValue(&v, "bob");
    Variable_SetValue(a, Id("name"), ARRAY_INDEX_WHOLE, &v);
    ReleaseValue(&v);
    CreateArrayFromReals(&v, 2, 1.0, 2.0);
    Variable_SetValue(a, Id("bag"), ARRAY_INDEX_WHOLE, &v);
    ReleaseValue(&v);
    MakeStructValue(&v);
    RValue inner;
    SetReal(&inner, 5);
    Variable_SetValue(v.pObj, Id("hp"), ARRAY_INDEX_WHOLE, &inner);
    Variable_SetValue(a, Id("rec"), ARRAY_INDEX_WHOLE, &v);
    ReleaseValue(&v);
    v.kind = VALUE_PTR;
    v.ptr = a;
    Variable_SetValue(a, Id("p"), ARRAY_INDEX_WHOLE, &v);
    // The hook writes a fixed box of 1, 2, 3, 4 and clears the dirty bit, so the saved words show
    // whether it ran.
    RoomGeometryHooks.computeBoundingBox = [](CInstance* i) {
        i->i_bbox[0] = 1;
        i->i_bbox[1] = 2;
        i->i_bbox[2] = 3;
        i->i_bbox[3] = 4;
        i->m_instFlags &= ~IF_BBOX_DIRTY;
    };

    MemoryBuffer saved;
    a->Save(&saved);
    // The dirty box was recomputed before it was written (fields 27-30).
    float box[4];
    // The box begins at word 26, that is at byte 104, and covers four floats.
    memcpy(box, saved.bytes.data() + 4 * 26, sizeof box);
    EXPECT_EQ(box[0], 1.0f);
    EXPECT_EQ(box[3], 4.0f);

    CInstance* target = room_->CreateInstanceAtDepth(0, 1, 0, 0);
    target->m_instFlags &= ~IF_ON_LAYER;
    // The target is made with object 1 and the layer flag cleared, so the load shows which fields
    // come from the record. It takes the saved id, object, depth, position, timer, flags, path and
    // variables, and reads to the exact end of the buffer.
    ASSERT_TRUE(target->Load(&saved, true));
    EXPECT_EQ(saved.at, saved.bytes.size());
    EXPECT_EQ(target->i_id, a->i_id);
    EXPECT_EQ(target->i_objindex, 0);
    EXPECT_EQ(target->i_depth, 7.0f);
    EXPECT_EQ(target->i_x, 10.0f);
    EXPECT_EQ(target->i_speed, 3.0f);
    EXPECT_EQ(target->i_timer[11], 9);
    EXPECT_TRUE(target->m_instFlags & IF_PERSISTENT);
    EXPECT_FALSE(target->m_instFlags & IF_ON_LAYER);  // its own bit, not the saved one
    ASSERT_NE(target->m_pPathTimeline, nullptr);
    EXPECT_EQ(target->m_pPathTimeline->pathPosition, 0.25f);
    EXPECT_EQ(target->m_pPathTimeline->timelineIndex, 4);
    RValue* hp = target->FindSlot(Id("hp"));
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->val, 42.0);
    EXPECT_STREQ(ValueStringText(*target->FindSlot(Id("name"))), "bob");
    EXPECT_EQ(target->FindSlot(Id("bag"))->pArray->m_length, 2);
    RValue* rec = target->FindSlot(Id("rec"));
    ASSERT_EQ(ValueKind(*rec), VALUE_OBJECT);
    EXPECT_EQ(rec->pObj->FindSlot(Id("hp"))->val, 5.0);
    // A pointer from a file never becomes a pointer.
    EXPECT_EQ(ValueKind(*target->FindSlot(Id("p"))), VALUE_UNDEFINED);

    // A corrupt path position is clamped; a bad object index changes nothing.
    MemoryBuffer corrupt;
    a->Save(&corrupt);
    const float over = 1.5f;
    // The path position is the third word of the path section, which starts at word 44. A value of
    // 1.5 there reads back clamped to 1.0.
    memcpy(corrupt.bytes.data() + 4 * 44 + 4, &over, 4);  // after the present flag and path index
    ASSERT_TRUE(target->Load(&corrupt, true));
    EXPECT_EQ(target->m_pPathTimeline->pathPosition, 1.0f);
    MemoryBuffer badObject;
    a->Save(&badObject);
    const int32_t missing = 99;
    // Word 2, at byte 8, holds the object index. Object 99 does not exist, so the load fails
    // before any field changes, and x stays 77.
    memcpy(badObject.bytes.data() + 8, &missing, 4);
    target->i_x = 77;
    EXPECT_FALSE(target->Load(&badObject, true));
    EXPECT_EQ(target->i_x, 77.0f);
}

// ---- saved rooms ---------------------------------------------------------------------------------------

// The struct.pack of Python: '<' then i (s32), I (u32), f (f32); an 's'
// takes the next text and writes it with its NUL.
std::vector<uint8_t> Pack(const char* format, std::initializer_list<double> values,
                          std::initializer_list<const char*> texts = {})
{
    // Walks the format one character at a time. '<' and spaces are skipped, 's' copies the next
    // text with its NUL, and any other character writes the next value as 4 bytes: 'f' as a float,
    // 'I' as a u32, and everything else as an s32. The lists must hold at least as many items as
    // the format asks for.
    std::vector<uint8_t> out;
    auto v = values.begin();
    auto t = texts.begin();
    for (const char* f = format; *f != 0; ++f) {
        uint8_t word[4];
        if (*f == '<' || *f == ' ')
            continue;
        if (*f == 's') {
            out.insert(out.end(), *t, *t + strlen(*t) + 1);
            ++t;
            continue;
        }
        if (*f == 'f') {
            const float x = static_cast<float>(*v++);
            memcpy(word, &x, 4);
        } else if (*f == 'I') {
            const uint32_t x = static_cast<uint32_t>(*v++);
            memcpy(word, &x, 4);
        } else {
            const int32_t x = static_cast<int32_t>(*v++);
            memcpy(word, &x, 4);
        }
        out.insert(out.end(), word, word + 4);
    }
    return out;
}

TEST_F(RoomSaveTest, AnEmptyRoomIsByteForByteTheStructEncoding)
{
    // A default room saves a caption and its header, then 8 background slots of 13 words, a
    // one-word flag, 8 view slots of 17 words and four counts: 26 + 416 + 4 + 544 + 16 = 1006
    // bytes.
    CRoom empty;
    MemoryBuffer b;
    ASSERT_TRUE(empty.Serialise(&b));
    // b'\0' + struct.pack('<iiiiIi', 640, 480, 30, 0, 0xC0C0C0, 1) + b'\0'
    // + 8 * struct.pack('<iiiffiiffffif', 0, 0, -1, 0, 0, 1, 1, 0, 0, 1, 1, 0xFFFFFF, 1)
    // + struct.pack('<i', 0)
    // + 8 * struct.pack('<iiiiiiiiifiiiiiii', 0, 0, 0, 640, 480, 0, 0, 640, 480, 0, 32, 32, -1, -1, -1, -1, -1)
    // + struct.pack('<iiii', 0, 0, 0, 0)       (1006 bytes)
    std::vector<uint8_t> expected = Pack("s<iiiiIis", {640, 480, 30, 0, 0xC0C0C0, 1}, {"", ""});
    for (int k = 0; k < 8; ++k) {
        auto slot = Pack("<iiiffiiffffif", {0, 0, -1, 0, 0, 1, 1, 0, 0, 1, 1, 0xFFFFFF, 1});
        expected.insert(expected.end(), slot.begin(), slot.end());
    }
    auto flag = Pack("<i", {0});
    expected.insert(expected.end(), flag.begin(), flag.end());
    for (int k = 0; k < 8; ++k) {
        auto slot = Pack("<iiiiiiiiifiiiiiii", {0, 0, 0, 640, 480, 0, 0, 640, 480, 0, 32, 32, -1, -1, -1, -1, -1});
        expected.insert(expected.end(), slot.begin(), slot.end());
    }
    auto counts = Pack("<iiii", {0, 0, 0, 0});
    expected.insert(expected.end(), counts.begin(), counts.end());
    ASSERT_EQ(expected.size(), 1006u);
    EXPECT_EQ(b.bytes, expected);
}

TEST_F(RoomSaveTest, ARoomRoundTripsAndAStoredRoomStaysOutOfTheIdMap)
{
    // The view x of 10.7 is saved as a whole number and reads back as 10. The second instance is
    // deactivated before saving, so both lists are in the record.
    room_->m_pViews[0]->viewX = 10.7f;
    room_->m_tiles.push_back(RoomTile{});
    room_->m_tiles[0].id = 57;
    room_->m_tiles[0].depth = 3;
    CInstance* a = room_->CreateInstanceAtDepth(5, 0, 1, 2);
    CInstance* d = room_->CreateInstanceAtDepth(6, 1, 3, 4);
    d->Deactivate();
    room_->ApplyActivationChanges();
    MemoryBuffer b;
    ASSERT_TRUE(room_->Serialise(&b));
    const int32_t ids[2] = {a->i_id, d->i_id};
    const int32_t tileCounter = RoomLastTileId;

    CRoom stored;
    ASSERT_TRUE(stored.Deserialise(&b, false));
    EXPECT_EQ(b.at, b.bytes.size());
    // The tile keeps its id, its cache starts at 0, and reading it leaves the global last tile id
    // untouched.
    EXPECT_EQ(stored.m_pViews[0]->viewX, 10.0f);
    ASSERT_EQ(stored.m_tiles.size(), 1u);
    EXPECT_EQ(stored.m_tiles[0].id, 57);
    EXPECT_EQ(stored.m_tileCache, 0);
    EXPECT_EQ(RoomLastTileId, tileCounter);
    EXPECT_EQ(stored.m_layerCount, room_->m_layerCount);
    ASSERT_EQ(stored.m_activeCount, 1);
    ASSERT_EQ(stored.m_deactivatedCount, 1);
    CInstance* copy = stored.m_activeHead;
    EXPECT_EQ(copy->i_id, ids[0]);
    EXPECT_EQ(copy->i_depth, 5.0f);
    // A room read as not current keeps its copies out of the id map, the layers and the object
    // lists; the map still points at the live instance.
    EXPECT_EQ(InstanceIdMap_Find(ids[0]), a);  // not the stored copy
    EXPECT_FALSE(copy->m_instFlags & IF_ON_LAYER);
    EXPECT_FALSE(copy->InObjectLists());
    EXPECT_TRUE(stored.m_deactivatedHead->m_instFlags & IF_IN_DEACTIVATED_LIST);
    EXPECT_EQ(stored.m_deactivatedHead->i_id, ids[1]);

    // The current room's copy joins the id map and a layer.
    Room_EndRoom();
    b.at = 0;
    auto* current = new CRoom();
    // The new room is installed as the runtime of room 1 and made current before it is read, so a
    // read with true adds its copies to the id map and to a layer.
    Room_SetRuntime(1, current);
    Room_SetCurrent(current);
    ASSERT_TRUE(current->Deserialise(&b, true));
    EXPECT_EQ(InstanceIdMap_Find(ids[0]), current->m_activeHead);
    EXPECT_TRUE(current->m_activeHead->m_instFlags & IF_ON_LAYER);
    EXPECT_TRUE(current->m_activeHead->InObjectLists());
    EXPECT_EQ(InstanceIdMap_Find(ids[1]), current->m_deactivatedHead);
}

TEST_F(RoomSaveTest, APhysicsRoomIsRefusedBeforeAnyByte)
{
    // The physics world makes Serialise throw before it writes anything, which leaves the buffer
    // empty.
    room_->m_pPhysicsWorld = new RoomPhysicsWorld(30, 0.1f, 0, 10);
    MemoryBuffer b;
    try {
        room_->Serialise(&b);
        ADD_FAILURE() << "no error";
    } catch (const VXKSLException& e) {
        EXPECT_EQ(ErrorMessage(e), "ERROR: game_save unavailable for rooms using physics");
    }
    EXPECT_TRUE(b.bytes.empty());
}

// Every prefix and a sweep of flipped bytes of a saved room: each read either
// succeeds or answers false with the room untouched; nothing crashes.
TEST_F(RoomSaveTest, TruncatedAndFlippedRecordsChangeNothing)
{
    // The saved room holds an array, a string, a path, a tile and an extra layer, so the prefixes
    // and flips reach each kind of section.
    CInstance* a = room_->CreateInstanceAtDepth(5, 0, 1, 2);
    RValue v;
    CreateArrayFromReals(&v, 3, 1.0, 2.0, 3.0);
    Variable_SetValue(a, Id("bag"), ARRAY_INDEX_WHOLE, &v);
    ReleaseValue(&v);
    MakeStringValue(&v, "x");
    Variable_SetValue(a, Id("name"), ARRAY_INDEX_WHOLE, &v);
    ReleaseValue(&v);
    a->PathTimeline()->pathSpeed = 2;
    room_->m_tiles.push_back(RoomTile{});
    Layer_Create(room_, 100, "Backdrop");
    MemoryBuffer whole;
    ASSERT_TRUE(room_->Serialise(&whole));
    // Each check after this must leave the id map at this size, whether or not the read succeeds.
    int32_t mapCount = InstanceIdMap_Count();

    // A fresh room with a width of 123 shows any partial write. On failure the width, counts,
    // tiles, layers and caption must still be as they were made, and in every case the id map
    // keeps its size.
    auto check = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
        MemoryBuffer b;
        b.bytes = bytes;
        auto* room = new CRoom();
        room->m_width = 123;
        const bool ok = room->Deserialise(&b, false);
        if (!ok) {
            EXPECT_EQ(room->m_width, 123) << what;
            EXPECT_EQ(room->m_activeCount, 0) << what;
            EXPECT_EQ(room->m_layerCount, 0) << what;
            EXPECT_TRUE(room->m_tiles.empty()) << what;
            EXPECT_EQ(room->m_pCaption, nullptr) << what;
        }
        delete room;
        EXPECT_EQ(InstanceIdMap_Count(), mapCount) << what;
        return ok;
    };
    // Every proper prefix, from 0 bytes to one short of the whole, must fail.
    for (size_t n = 0; n < whole.bytes.size(); ++n)
        EXPECT_FALSE(check(std::vector<uint8_t>(whole.bytes.begin(), whole.bytes.begin() + long(n)),
                           "prefix " + std::to_string(n)));
    uint32_t seed = 12345;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = whole.bytes;
        for (int k = 0; k < 3; ++k) {
            // A fixed linear congruential seed flips 3 bits per round over 400 rounds. The byte
            // comes from bits 8 and up of the seed, the bit from bits 4 to 6. A flipped record may
            // load or fail; only the invariants in check are tested.
            seed = seed * 1103515245u + 12345u;
            bytes[(seed >> 8) % bytes.size()] ^= static_cast<uint8_t>(1u << ((seed >> 4) & 7));
        }
        check(bytes, "round " + std::to_string(round));
    }

    // Two saved instances of one id make a corrupt record.
    CInstance* twin = room_->CreateInstanceAtDepth(0, 0, 0, 0);
    const int32_t twinId = twin->i_id;
    // The twin takes a's id only while the room is saved, then gets its own id back, so the live
    // room stays consistent. The map count is taken again because the twin was added to it.
    twin->i_id = a->i_id;
    MemoryBuffer twins;
    ASSERT_TRUE(room_->Serialise(&twins));
    twin->i_id = twinId;
    mapCount = InstanceIdMap_Count();
    EXPECT_FALSE(check(twins.bytes, "twins"));

    // The instance reader alone: a cut record leaves the target as it was.
    MemoryBuffer record;
    a->Save(&record);
    CInstance* target = room_->CreateInstanceAtDepth(1, 1, 50, 60);
    // Every prefix of one instance record must fail and leave the target's x, object and variables
    // as they were made.
    for (size_t n = 0; n < record.bytes.size(); ++n) {
        MemoryBuffer cut;
        cut.bytes.assign(record.bytes.begin(), record.bytes.begin() + long(n));
        ASSERT_FALSE(target->Load(&cut, true)) << n;
        ASSERT_EQ(target->i_x, 50.0f) << n;
        ASSERT_EQ(target->i_objindex, 1) << n;
        ASSERT_EQ(target->FindSlot(Id("bag")), nullptr) << n;
    }
}

// Numbers the world turns into whole ones (a depth picks the instance's
// layer, an image index is compared as a frame number) must have one: a
// saved NaN, infinity or value beyond 32 bits there refuses the whole room.
TEST_F(RoomSaveTest, ADepthOrImageIndexWithoutAWholeNumberIsRefused)
{
    // Each case saves the whole room with one field set, then puts the live field back to 0, so
    // the next case starts from a plain instance.
    CInstance* a = room_->CreateInstanceAtDepth(0, 0, 0, 0);
    struct Case {
        const char* what;
        float CInstance::*field;
        float value;
        bool loads;
    };
    // -2147483648 is exactly the lowest 32-bit value and loads, as do a fractional depth and 1e9.
    // NaN, either infinity and 3e9, which is past the 32-bit range, refuse the room.
    const Case cases[] = {
        {"NaN depth", &CInstance::i_depth, std::nanf(""), false},
        {"infinite depth", &CInstance::i_depth, INFINITY, false},
        {"negative infinite depth", &CInstance::i_depth, -INFINITY, false},
        {"depth beyond 32 bits", &CInstance::i_depth, 3e9f, false},
        {"NaN image index", &CInstance::i_imageindex, std::nanf(""), false},
        {"infinite image index", &CInstance::i_imageindex, -INFINITY, false},
        {"the lowest 32-bit depth", &CInstance::i_depth, -2147483648.0f, true},
        {"a fractional depth", &CInstance::i_depth, -0.5f, true},
        {"a large image index", &CInstance::i_imageindex, 1e9f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a->*c.field = c.value;
        MemoryBuffer b;
        ASSERT_TRUE(room_->Serialise(&b));
        a->*c.field = 0;
        auto* room = new CRoom();
        room->m_width = 123;
        // A refused room keeps its width of 123 and has no instances; a loaded room's instance
        // holds exactly the saved value.
        EXPECT_EQ(room->Deserialise(&b, false), c.loads);
        if (c.loads) {
            ASSERT_NE(room->m_activeHead, nullptr);
            EXPECT_EQ(room->m_activeHead->*c.field, c.value);
        } else {
            EXPECT_EQ(room->m_width, 123);
            EXPECT_EQ(room->m_activeCount, 0);
        }
        delete room;
    }
}

} // namespace
