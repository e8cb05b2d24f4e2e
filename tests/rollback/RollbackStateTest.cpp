// The rollback state of a builder-made game's world: the bytes the
// serialiser writes for sharing, cycles and instance references, saves that
// repeat byte for byte, restores that bring destroyed instances back and
// remove newer ones, damaged sections refused whole, and preference values
// within their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "rollback/RollbackWorld.h"
#include "script/Code_Array.h"
#include "graphics/Graphics_TextureTable.h"
#include "rollback/Rollback_Game.h"
#include "rollback/Rollback_StateFormat.h"
#include "script/Function_Value.h"
#include "shell/Run_Frame.h"
#include "support/Subprocess.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"
#include "world/With_Iterator.h"

namespace {

using rollback_test::RollbackWorldTest;

std::vector<uint8_t> Bytes(const RollbackBytes& b)
{
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

bool EndsWith(const std::vector<uint8_t>& all, const std::vector<uint8_t>& tail)
{
    return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - long(tail.size()));
}

int32_t Id(const char* name)
{
    return Struct_GetOrAddMemberId(name);
}

// Calls a registered built-in by name with self as its instance.
void CallBuiltin(const char* name, CInstance* self, std::vector<RValue> args)
{
    const BuiltinEntry* entry = nullptr;
    for (int32_t k = 0; k < g_BuiltinCount && entry == nullptr; ++k)
        if (strcmp(g_pBuiltins[k].name, name) == 0)
            entry = &g_pBuiltins[k];
    ASSERT_NE(entry, nullptr) << name;
    RValue result;
    SetUndefined(&result);
    entry->function(result, self, self, int(args.size()), args.data());
    ReleaseValue(&result);
}

class RollbackStateTest : public RollbackWorldTest {
protected:
    // Restores the section at bytes[8..length) (with a seal that may cover
    // it); the error message, or "" when it loaded.
    static std::string RestoreFrom(const uint8_t* bytes, size_t length, const std::vector<int32_t>& ids,
                                   const RollbackSeal* seal)
    {
        return Message([&] {
            Rollback_RestoreInstances(bytes, length, 8, ids.data(), int32_t(ids.size()), nullptr, seal);
        });
    }
    // A struct made by the "Shape" constructor: its prototype is the
    // script's statics.
    static RValue ShapeStruct()
    {
        RValue made = NewStruct();
        CScript* shape = GetScript(FindScriptIndex("Shape"));
        EXPECT_NE(shape, nullptr);
        if (shape != nullptr) {
            made.pObj->m_prototype = shape->m_pCode->GetStatics();
            made.pObj->m_class = shape->m_pName;
        }
        return made;
    }
};

// The mover's variable block ends the section: each case sets its variables
// and spells the block it must write.
TEST_F(RollbackStateTest, SharingCyclesAndInstanceReferencesAreWrittenAsTheirTags)
{
    struct Case {
        const char* name;
        void (*set)(CInstance* mover);
        void (*expect)(RollbackBytes& b, CInstance* mover);
    } const cases[] = {
        {"no variables", [](CInstance*) {}, [](RollbackBytes& b, CInstance*) { b.S32(0); }},
        {"a struct in two variables",
         [](CInstance* m) {
             RValue s = NewStruct();
             Set(m, "a", s);
             Set(m, "b", s);
         },
         [](RollbackBytes& b, CInstance*) {
             b.S32(2);
             b.S32(Id("a"));
             b.U32(VALUE_OBJECT), b.S32(0), b.S32(OBJECT_KIND_STRUCT), b.U8(0), b.S32(0), b.S32(-1), b.S32(0);
             b.S32(Id("b"));
             b.U32(VALUE_OBJECT), b.S32(0), b.S32(OBJECT_KIND_STRUCT), b.U8(1), b.S32(0);
         }},
        {"a struct that holds itself",
         [](CInstance* m) {
             RValue s = NewStruct();
             Set(s.pObj, "me", s);
             Set(m, "a", s);
         },
         [](RollbackBytes& b, CInstance*) {
             b.S32(1), b.S32(Id("a"));
             b.U32(VALUE_OBJECT), b.S32(0), b.S32(OBJECT_KIND_STRUCT), b.U8(0), b.S32(0), b.S32(-1);
             b.S32(1), b.S32(Id("me"));
             b.U32(VALUE_OBJECT), b.S32(0), b.S32(OBJECT_KIND_STRUCT), b.U8(1), b.S32(0);
         }},
        {"a reference to an unmanaged instance",
         [](CInstance* m) { Set(m, "a", Reference(100002)); },
         [](RollbackBytes& b, CInstance*) { b.S32(1), b.S32(Id("a")), b.S32(5); }},
        {"a reference to itself is its position",
         [](CInstance* m) { Set(m, "a", Reference(100001)); },
         [](RollbackBytes& b, CInstance*) { b.S32(1), b.S32(Id("a")), b.U32(VALUE_REF), b.S32(0); }},
        {"itself as a struct value",
         [](CInstance* m) { Set(m, "a", ObjectValue(m)); },
         [](RollbackBytes& b, CInstance*) {
             b.S32(1), b.S32(Id("a"));
             b.U32(VALUE_OBJECT), b.S32(0), b.S32(OBJECT_KIND_INSTANCE), b.S32(-1), b.S32(0);
         }},
        {"a string without text",
         [](CInstance* m) {
             RValue s;
             s.pRefString = nullptr, s.flags = 0, s.kind = VALUE_STRING;
             Set(m, "a", s);
         },
         [](RollbackBytes& b, CInstance*) { b.S32(1), b.S32(Id("a")), b.U32(VALUE_STRING), b.String("\x04", 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInstance* mover = Mover();
        ClearVariables(mover);
        c.set(mover);
        RollbackBytes expected;
        c.expect(expected, mover);
        const Saved s = Save();
        EXPECT_EQ(s.ids, std::vector<int32_t>{100001});
        EXPECT_TRUE(EndsWith(s.bytes, Bytes(expected)));
        EXPECT_EQ(Save().bytes, s.bytes);  // an unchanged world saves the same bytes
        EXPECT_EQ(Restore(s), "");
        EXPECT_EQ(Save().bytes, s.bytes);  // save, load, save
    }
}

TEST_F(RollbackStateTest, AValueThatCannotBeWrittenFailsAfterItsKindWord)
{
    RValue v;
    v.v64 = 0, v.flags = 0, v.kind = VALUE_VEC3;
    Set(Mover(), "a", v);
    RollbackBytes b;
    std::vector<int32_t> ids;
    EXPECT_EQ(Message([&] { Rollback_SerializeInstances(b, ids); }), "Can't serialize RValue with kind=4 (vec3).");
    RollbackBytes tail;
    tail.S32(Id("a")), tail.U32(VALUE_VEC3);
    EXPECT_TRUE(EndsWith(Bytes(b), Bytes(tail)));

    // Nesting past the limit fails the save, so no save holds what a load refuses.
    RValue outer = NewStruct();
    VXObjectBase* at = outer.pObj;
    for (int k = 0; k < kRollbackMaxDepth; ++k) {
        RValue inner = NewStruct();
        Set(at, "a", inner);
        at = inner.pObj;
    }
    Set(Mover(), "a", outer);
    EXPECT_EQ(Message([&] { Rollback_SerializeInstances(b, ids); }), "Rollback state nests deeper than 1024.");
}

TEST_F(RollbackStateTest, ValuesOfEveryKindComeBackWithTheirSharingAndClass)
{
    CInstance* mover = Mover();
    RValue shared = NewStruct();
    SetNumber(shared.pObj, "c", 0.25);
    RValue made = ShapeStruct();
    const CScript* const shape = GetScript(FindScriptIndex("Shape"));
    ASSERT_NE(shape, nullptr);
    RValue array;
    CreateArrayFromReals(&array, 3, 1.0, 2.0, 3.0);
    Set(mover, "a", shared);
    Set(mover, "b", array);
    Set(mover, "c", made);
    RValue text;
    MakeStringValue(&text, "words");
    Set(shared.pObj, "a", text);
    Set(shared.pObj, "b", array);  // the same array twice
    ReleaseValue(&text);
    ReleaseValue(&array);

    const Saved s = Save();
    // Everything changes after the save.
    mover->i_x = 99;
    mover->i_imageangle = 45;
    mover->i_timer[3] = 8;
    SetNumber(mover, "a", 1);
    SetNumber(mover, "me", 5);  // made after the save
    EXPECT_EQ(Restore(s), "");
    EXPECT_EQ(mover->i_x, 10);
    EXPECT_EQ(mover->i_imageangle, 0);
    EXPECT_EQ(mover->i_timer[3], -1);
    EXPECT_EQ(ValueKind(*Get(mover, "me")), VALUE_UNSET);
    RValue* a = Get(mover, "a");
    ASSERT_EQ(ValueKind(*a), VALUE_OBJECT);
    EXPECT_NE(a->pObj, shared.pObj);  // a new struct ...
    EXPECT_EQ(ValueToReal(*Get(a->pObj, "c")), 0.25);
    EXPECT_STREQ(ValueStringText(*Get(a->pObj, "a")), "words");
    EXPECT_EQ(Get(a->pObj, "b")->pArray, Get(mover, "b")->pArray);  // ... sharing its array again
    EXPECT_EQ(Get(mover, "b")->pArray->m_length, 3);
    RValue* c = Get(mover, "c");
    EXPECT_STREQ(c->pObj->m_class, shape->m_pName);
    EXPECT_EQ(c->pObj->m_prototype, shape->m_pCode->GetStatics());
    EXPECT_EQ(Save().bytes, s.bytes);
}

TEST_F(RollbackStateTest, RestoringResurrectsDeferredInstancesAndRemovesNewerOnes)
{
    CInstance* mover = Mover();
    CInstance* second = NewMover(1, 2);
    CInstance* later = NewMover(3, 4);
    // The second mover shares a struct with the first; the first refers
    // forward to the second through a struct value.
    RValue shared = NewStruct();
    Set(mover, "a", shared);
    Set(second, "a", shared);
    Set(mover, "b", ObjectValue(second));
    Set(mover, "c", Reference(second->i_id));
    RoomRollback.currentFrame = 3;
    const Saved s = Save();

    // Frame 5: the second mover's destruction is deferred; a new mover comes;
    // the later one's destruction was deferred at frame 5 too.
    RoomRollback.currentFrame = 5;
    for (CInstance* i : {second, later}) {
        i->m_instFlags |= IF_DEFERRED_DESTROY;
        i->m_deferredDestroyFrame = 5;
        ++RoomPendingDeferredDestroys;
    }
    SetNumber(second, "b", 4);
    CInstance* created = NewMover(5, 6);
    // Loading frame 3 after a rollback to it.
    RoomRollback.currentFrame = 3;
    EXPECT_EQ(Restore(s), "");
    EXPECT_EQ(second->m_instFlags & (IF_DEFERRED_DESTROY | IF_MARKED), 0u);
    EXPECT_EQ(ValueKind(*Get(second, "b")), VALUE_UNSET);
    EXPECT_NE(created->m_instFlags & IF_MARKED, 0u);  // removed ...
    EXPECT_EQ(Global("cleaned"), 1);                  // ... with its clean-up event
    EXPECT_EQ(Global("destroyed"), 0);                // and no destroy event
    EXPECT_EQ(Get(mover, "a")->pObj, Get(second, "a")->pObj);
    EXPECT_EQ(Get(mover, "b")->pObj, second);
    EXPECT_EQ(Get(mover, "c")->v32, second->i_id);
    EXPECT_EQ(Save().bytes, s.bytes);
}

// A string a restored instance holds already with the saved text stays as it
// is (no new string is made); changed ones come back with the saved text,
// whether clean-up events run between the check and the apply (a newer
// instance is removed) or not.
TEST_F(RollbackStateTest, UnchangedStringsStayAndChangedOnesComeBack)
{
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "with a removed instance" : "without");
        CInstance* mover = Mover();
        const auto setText = [&](const char* name, const char* value) {
            RValue text;
            MakeStringValue(&text, value);
            Set(mover, name, text);
            ReleaseValue(&text);
        };
        setText("a", "kept text");
        setText("b", "saved text");
        setText("c", "x");
        const Saved s = Save();
        const RefString* kept = Get(mover, "a")->pRefString;
        setText("b", "other text");
        SetNumber(mover, "c", 7);
        if (removal)
            NewMover(5, 6);
        EXPECT_EQ(Restore(s), "");
        EXPECT_EQ(Get(mover, "a")->pRefString, kept);
        ASSERT_EQ(ValueKind(*Get(mover, "b")), VALUE_STRING);
        EXPECT_STREQ(Get(mover, "b")->pRefString->text, "saved text");
        ASSERT_EQ(ValueKind(*Get(mover, "c")), VALUE_STRING);
        EXPECT_STREQ(Get(mover, "c")->pRefString->text, "x");
        EXPECT_EQ(Save().bytes, s.bytes);
    }
}

// A record of many variables, strings of every length among numbers, is
// written whole however the writer's room is taken, and reads back.
TEST_F(RollbackStateTest, ManyStringsOfEveryLengthAmongNumbersComeBack)
{
    CInstance* mover = Mover();
    std::vector<std::string> texts;
    for (int k = 0; k < 60; ++k) {
        const std::string name = "m" + std::to_string(k);
        if (k % 3 == 0) {
            SetNumber(mover, name.c_str(), k);
            continue;
        }
        texts.push_back(std::string(size_t(k * 11 % 700), char('a' + k % 26)));
        RValue text;
        MakeStringValue(&text, texts.back().c_str());
        Set(mover, name.c_str(), text);
        ReleaseValue(&text);
    }
    const Saved s = Save();
    for (int k = 0; k < 60; ++k)
        SetNumber(mover, ("m" + std::to_string(k)).c_str(), -1);
    EXPECT_EQ(Restore(s), "");
    size_t t = 0;
    for (int k = 0; k < 60; ++k) {
        const RValue* v = Get(mover, ("m" + std::to_string(k)).c_str());
        ASSERT_NE(v, nullptr);
        if (k % 3 == 0) {
            EXPECT_EQ(ValueToReal(*v), k);
        } else {
            ASSERT_EQ(ValueKind(*v), VALUE_STRING) << k;
            EXPECT_EQ(std::string(v->pRefString->text), texts[t++]) << k;
        }
    }
    EXPECT_EQ(Save().bytes, s.bytes);
}

// The check of a restore steps over each text by a length it may take from
// the record before: records whose texts keep, change and swap their
// lengths, hold fewer texts than the record before, or texts of 16 bytes and
// more, come back exactly, whether the cells hold the saved texts or others.
TEST_F(RollbackStateTest, TextsWhoseLengthsChangeFromRecordToRecordComeBack)
{
    // Per record, the lengths of its texts s0..s5 (-1: no such variable);
    // n0 and n1, numbers, sit between them.
    const std::vector<std::vector<int>> records = {
        {10, 10, 10, 10, 10, 10},
        {10, 10, 10, 10, 10, 10},  // all as the record before
        {9, 10, 11, 10, 0, 15},    // some longer, some shorter
        {15, 0, 9, 16, 40, 1},     // 16 bytes and more among them
        {3, -1, 7, -1, -1, 12},    // fewer texts than the record before
        {3, 5, 7, 9, 11, 12},      // more again
        {7, 3, 12, 5, 9, 11},      // as many, in another order
    };
    const char* const names[] = {"s0", "n0", "s1", "s2", "n1", "s3", "s4", "s5"};
    for (const char* name : names)
        Id(name);  // ascending ids in this order
    std::vector<CInstance*> movers = {Mover()};
    while (movers.size() < records.size())
        movers.push_back(NewMover(float(movers.size()), 0));
    const auto textOf = [](size_t record, int k, int length) {
        std::string text(size_t(length), char('a' + (record * 7 + size_t(k)) % 26));
        return text;
    };
    const auto setAll = [&](bool saved) {
        for (size_t r = 0; r < records.size(); ++r) {
            ClearVariables(movers[r]);
            SetNumber(movers[r], "n0", double(r));
            SetNumber(movers[r], "n1", -double(r));
            for (int k = 0; k < 6; ++k) {
                const int length = records[r][size_t(k)];
                if (length < 0)
                    continue;
                RValue text;
                MakeStringValue(&text, saved ? textOf(r, k, length).c_str() : "another");
                Set(movers[r], ("s" + std::to_string(k)).c_str(), text);
                ReleaseValue(&text);
            }
        }
    };
    setAll(true);
    const Saved s = Save();
    for (const bool cellsAsSaved : {true, false}) {
        SCOPED_TRACE(cellsAsSaved ? "cells holding the saved texts" : "cells holding other texts");
        setAll(cellsAsSaved);
        ASSERT_EQ(Restore(s), "");
        for (size_t r = 0; r < records.size(); ++r)
            for (int k = 0; k < 6; ++k) {
                const int length = records[r][size_t(k)];
                const RValue* v = Get(movers[r], ("s" + std::to_string(k)).c_str());
                if (length < 0) {
                    EXPECT_TRUE(v == nullptr || ValueKind(*v) == VALUE_UNSET) << r << " s" << k;
                    continue;
                }
                ASSERT_NE(v, nullptr) << r << " s" << k;
                ASSERT_EQ(ValueKind(*v), VALUE_STRING) << r << " s" << k;
                EXPECT_EQ(std::string(v->pRefString->text), textOf(r, k, length)) << r << " s" << k;
            }
        EXPECT_EQ(Save().bytes, s.bytes);
    }
}

TEST_F(RollbackStateTest, ALaterDeferredDestroyIsCarriedOutAndAMissingInstanceIsAnError)
{
    const Saved s = Save();  // the mover alone
    CInstance* later = NewMover(3, 4);
    later->m_instFlags |= IF_DEFERRED_DESTROY;
    later->m_deferredDestroyFrame = 9;
    ++RoomPendingDeferredDestroys;
    RoomRollback.currentFrame = 4;
    EXPECT_EQ(Restore(s), "");
    EXPECT_NE(later->m_instFlags & IF_MARKED, 0u);

    // A reference to an instance that will not be there.
    CInstance* gone = NewMover(7, 8);
    Set(Mover(), "a", ObjectValue(Find(100002)));  // an unmanaged bystander: found
    Set(Mover(), "b", ObjectValue(gone));
    Saved refers = Save();
    refers.ids.pop_back();  // the section still holds both records: only the first is read
    EXPECT_EQ(Restore(refers), "Couldn't find instance " + std::to_string(gone->i_id) +
                                   " of object 0 (mover) referenced in rollback data.");

    // A position past the id list.
    Set(Mover(), "b", Reference(gone->i_id));
    Saved positions = Save();
    positions.ids = {100001};
    EXPECT_EQ(Restore(positions),
              "Instance mapping is enabled but we tried to deserialise an out of range index. 1 is not in [0, 1].");
}

TEST_F(RollbackStateTest, APathRecordMadeAfterTheSaveIsGoneAfterTheLoad)
{
    CInstance* mover = Mover();
    ASSERT_EQ(mover->m_pPathTimeline, nullptr);
    const Saved s = Save();
    mover->SetPathPosition(0.5f);
    ASSERT_NE(mover->m_pPathTimeline, nullptr);
    EXPECT_EQ(Restore(s), "");
    EXPECT_EQ(mover->m_pPathTimeline, nullptr);

    mover->PathTimeline()->pathPosition = 0.25f;
    const Saved withPath = Save();
    mover->PathTimeline()->pathPosition = 0.75f;
    EXPECT_EQ(Restore(withPath), "");
    EXPECT_EQ(mover->m_pPathTimeline->pathPosition, 0.25f);
}

// A restore writes the speeds in place: a room whose motion walk found every
// instance at rest before it is walked again after it.
TEST_F(RollbackStateTest, ARestoredSpeedMovesAnInstanceOfARestingRoom)
{
    CInstance* mover = Mover();
    mover->SetHspeed(2);
    const Saved s = Save();
    const float x = mover->i_x;
    mover->SetHspeed(0);
    HandleInstanceMovement(false);
    ASSERT_EQ(g_InstanceQuietRoom, g_pCurrentRoom);
    EXPECT_EQ(Restore(s), "");
    HandleInstanceMovement(false);
    EXPECT_EQ(mover->i_x, x + 2);
}

// Damaged sections: each raises its message and the world stays as it was.
TEST_F(RollbackStateTest, DamagedSectionsAreRefusedWholeWithTheirMessages)
{
    CInstance* mover = Mover();
    RValue s = NewStruct();
    Set(mover, "a", s);
    Set(mover, "b", s);
    SetNumber(s.pObj, "c", 3);
    const Saved good = Save();
    // The world the loads must leave alone differs from the save.
    mover->i_x = 77;
    SetNumber(mover, "me", 1);
    CInstance* newer = NewMover(1, 1);
    const Saved before = Save();

    // Where the section's parts lie in the good bytes.
    const size_t end = good.bytes.size();
    const size_t structTag = end - (4 + 4 + 4 + 1 + 4) - (4 + 4 + 4 + 4 + 1 + 4 + 4 + 4 + 4 + 4 + 8) + 12;
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>& b, size_t structTag);
        std::string message;
    } const cases[] = {
        {"a bad tag", [](std::vector<uint8_t>& b, size_t at) { b[at] = 9; },
         "Invalid ReferenceKind 9 (malformed input?)."},
        {"an unknown object index",
         [](std::vector<uint8_t>& b, size_t) { b[b.size() - 4] = 6; }, "RefID 6 has no object (malformed input?)."},
        {"a bad kind", [](std::vector<uint8_t>& b, size_t at) { b[at - 12] = 4; },
         "Invalid RValue in deserialisation."},
        {"a huge variable count",
         [](std::vector<uint8_t>& b, size_t at) { memcpy(&b[at - 20], "\xff\xff\xff\x7f", 4); },
         "Rollback state truncated at byte " + std::to_string(0)},
        {"a negative instance count", [](std::vector<uint8_t>& b, size_t) { memcpy(&b[8], "\xff\xff\xff\xff", 4); },
         "Rollback state has a negative count -1 at byte 8."},
        {"a kind beyond the table", [](std::vector<uint8_t>& b, size_t at) { b[at - 12] = 14; },
         "Invalid RValue in deserialisation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Saved bad = good;
        c.damage(bad.bytes, structTag);
        const std::string m = Restore(bad);
        if (c.message.rfind("Rollback state truncated", 0) == 0)
            EXPECT_EQ(m.rfind("Rollback state truncated at byte ", 0), 0u) << m;
        else
            EXPECT_EQ(m, c.message);
        EXPECT_EQ(Save().bytes, before.bytes);
        EXPECT_EQ(newer->m_instFlags & IF_MARKED, 0u);
    }
    // Cut at every byte.
    for (size_t cut = 8; cut < good.bytes.size(); ++cut) {
        Saved bad = good;
        bad.bytes.resize(cut);
        EXPECT_EQ(Restore(bad).rfind("Rollback state truncated at byte ", 0), 0u) << cut;
    }
    EXPECT_EQ(Save().bytes, before.bytes);
    EXPECT_EQ(Global("cleaned"), 0);
    EXPECT_EQ(Restore(good), "");
    EXPECT_EQ(mover->i_x, 10);
}

// A section saved into a block that keeps its seal, as the session listener
// keeps the frames it saves.
struct Sealed {
    uint8_t* block = nullptr;
    size_t length = 0;
    std::vector<int32_t> ids;
    RollbackSeal seal;
    Sealed() = default;
    Sealed(const Sealed&) = delete;
    Sealed& operator=(const Sealed&) = delete;
    ~Sealed() { RollbackBytes_FreeBlock(block); }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(block, block + length); }
};

void SaveSealed(Sealed& s)
{
    RollbackBytes b;
    b.U64(7);
    ASSERT_TRUE(Rollback_SerializeInstances(b, s.ids));
    s.length = b.Size();
    s.block = b.Release(&s.seal);
}

// The first record's depth as NaN: the checked path refuses it, the sealed
// one reads no record field twice, so only a checked load notices.
constexpr size_t kFirstDepth = 8 + 4 + 4 * (3 + 9 + 2);
void SpoilDepth(uint8_t* bytes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    memcpy(bytes + kFirstDepth, &nan, 4);
}
const std::string kSpoiledDepth =
    "Rollback state record at byte 12 has a depth or image index that is no whole number.";

// A checked restore places each string by the length its check measured,
// taken in the record's order: a string the cell holds, one it holds not,
// one whose cell is gone (placed after the rest) and the ones after those
// all come back, through both paths, texts of every size among them.
TEST_F(RollbackStateTest, StringsComeBackInTurnWhateverTheCellsHold)
{
    struct Case {
        const char* name;
        std::vector<const char*> others;  // names set to another text
        std::vector<const char*> gone;    // names removed from the instance
    };
    const Case cases[] = {
        {"every cell as saved", {}, {}},
        {"cells holding other texts", {"t0", "t5", "t7"}, {}},
        {"cells the instance lacks", {}, {"t2", "t4", "t5"}},
        {"both", {"t0", "t6"}, {"t3", "t7"}},
    };
    const char* const names[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    for (const char* name : names)
        Id(name);  // ascending ids in this order
    const std::string longText(40, 'x');
    for (const Case& c : cases)
        for (const bool sealed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", checked"));
            CInstance* mover = Mover();
            const auto setText = [&](const char* name, const char* value) {
                RValue text;
                if (value != nullptr) {
                    MakeStringValue(&text, value);
                } else {
                    text.pRefString = nullptr, text.flags = 0, text.kind = VALUE_STRING;
                }
                Set(mover, name, text);
                ReleaseValue(&text);
            };
            setText("t0", "short");
            SetNumber(mover, "t1", 1);
            setText("t2", "a text longer than sixteen bytes");
            setText("t3", "");
            setText("t4", nullptr);
            setText("t5", "ab");
            setText("t6", longText.c_str());
            setText("t7", "tail text");
            Sealed saved;
            SaveSealed(saved);
            ASSERT_TRUE(saved.seal.Valid());
            const std::vector<uint8_t> copy = saved.Bytes();
            for (const char* name : c.others)
                setText(name, "changed");
            for (const char* name : c.gone) {
                RValue key;
                MakeStringValue(&key, name);
                CallBuiltin("variable_struct_remove", nullptr, {ObjectValue(mover), key});
                ReleaseValue(&key);
                ASSERT_EQ(Get(mover, name), nullptr);
            }
            EXPECT_EQ(sealed ? RestoreFrom(saved.block, saved.length, saved.ids, &saved.seal)
                             : RestoreFrom(copy.data(), copy.size(), saved.ids, nullptr),
                      "");
            EXPECT_STREQ(Get(mover, "t2")->pRefString->text, "a text longer than sixteen bytes");
            EXPECT_EQ(Get(mover, "t4")->pRefString, nullptr);
            EXPECT_STREQ(Get(mover, "t7")->pRefString->text, "tail text");
            EXPECT_EQ(Save().bytes, copy);
        }
}

// A world of every kind of value and instance fate, loaded from the same
// self-written section by both paths after the same changes: both end in the
// same world, saved byte for byte, and fail alike where an instance a value
// names is gone.
TEST_F(RollbackStateTest, ASealedRestoreMakesTheWorldACheckedOneMakes)
{
    CInstance* mover = Mover();
    CInstance* second = NewMover(1, 2);
    RValue shared = NewStruct();
    SetNumber(shared.pObj, "c", 0.5);
    RValue made = ShapeStruct();
    const CScript* const shape = GetScript(FindScriptIndex("Shape"));
    ASSERT_NE(shape, nullptr);
    RValue array;
    CreateArrayFromReals(&array, 2, 1.0, 2.0);
    RValue text, noText, method;
    MakeStringValue(&text, "saved text");
    noText.pRefString = nullptr, noText.flags = 0, noText.kind = VALUE_STRING;
    Method_FromIndex(&method, FindScriptByName("Shape"), mover, mover);
    Set(mover, "a", shared);
    Set(second, "a", shared);
    Set(mover, "b", ObjectValue(second));  // forward
    Set(mover, "c", Reference(second->i_id));
    Set(mover, "me", made);
    Set(second, "b", array);
    Set(shared.pObj, "b", array);
    Set(second, "c", text);
    Set(second, "me", noText);
    Set(shared.pObj, "a", method);
    SetNumber(mover, "d", 3.5);
    RValue marked;  // a number carrying a data structure's mark
    SetReal(&marked, 4);
    marked.kind |= KIND_MARK_LIST;
    Set(second, "d", marked);
    second->PathTimeline()->pathPosition = 0.25f;
    ReleaseValue(&array);
    ReleaseValue(&text);
    ReleaseValue(&method);
    RoomRollback.currentFrame = 3;
    Sealed s;
    SaveSealed(s);
    ASSERT_TRUE(s.seal.Valid());
    const std::vector<uint8_t> copy = s.Bytes();

    // The same changes before each load: fields and variables changed, one
    // made, the second mover's destruction deferred and a newer mover made.
    const auto change = [&] {
        mover->i_x = 99;
        second->i_imageangle = 30;
        SetNumber(mover, "d", 1);
        SetNumber(second, "c", 2);
        SetNumber(mover, "e", 5);
        RoomRollback.currentFrame = 5;
        second->m_instFlags |= IF_DEFERRED_DESTROY;
        second->m_deferredDestroyFrame = 5;
        ++RoomPendingDeferredDestroys;
        CInstance* newer = NewMover(5, 6);
        RoomRollback.currentFrame = 3;
        return newer;
    };
    // What the load made, beyond the saved bytes: identities and fates.
    const auto world = [&](CInstance* newer) {
        std::vector<std::string> facts;
        facts.push_back(std::to_string(newer->m_instFlags & IF_MARKED));
        facts.push_back(std::to_string(second->m_instFlags & (IF_DEFERRED_DESTROY | IF_MARKED)));
        facts.push_back(std::to_string(Get(mover, "a")->pObj == Get(second, "a")->pObj));
        facts.push_back(std::to_string(Get(mover, "b")->pObj == second));
        facts.push_back(std::to_string(Get(second, "b")->pArray == Get(Get(mover, "a")->pObj, "b")->pArray));
        facts.push_back(Get(mover, "me")->pObj->m_class);
        facts.push_back(std::to_string(Get(mover, "me")->pObj->m_prototype == shape->m_pCode->GetStatics()));
        facts.push_back(std::to_string(Get(second, "me")->pRefString == nullptr));
        facts.push_back(std::to_string(Global("cleaned")));
        facts.push_back(std::to_string(RoomPendingDeferredDestroys));
        return facts;
    };

    CInstance* newer = change();
    const uint64_t sealedBefore = Rollback_SealedRestoreCount();
    EXPECT_EQ(RestoreFrom(copy.data(), copy.size(), s.ids, nullptr), "");
    EXPECT_EQ(Rollback_SealedRestoreCount(), sealedBefore);
    const std::vector<uint8_t> checked = Save().bytes;
    const std::vector<std::string> checkedWorld = world(newer);

    newer = change();
    EXPECT_EQ(RestoreFrom(s.block, s.length, s.ids, &s.seal), "");
    EXPECT_EQ(Rollback_SealedRestoreCount(), sealedBefore + 1);
    EXPECT_EQ(Save().bytes, checked);
    EXPECT_EQ(world(newer), checkedWorld);
    EXPECT_EQ(checked, copy);

    // An instance a value names is gone: both refuse, and nothing changes.
    Set(mover, "f", ObjectValue(Find(100002)));
    Sealed refers;
    SaveSealed(refers);
    const std::vector<uint8_t> refersCopy = refers.Bytes();
    mover->i_x = 40;
    Command_InstanceDestroyImmediate(Find(100002));
    const std::vector<uint8_t> before = Save().bytes;
    const std::string gone = "Couldn't find instance 100002 of object 1 (bystander) referenced in rollback data.";
    EXPECT_EQ(RestoreFrom(refersCopy.data(), refersCopy.size(), refers.ids, nullptr), gone);
    EXPECT_EQ(RestoreFrom(refers.block, refers.length, refers.ids, &refers.seal), gone);
    EXPECT_EQ(Save().bytes, before);
}

// A string value of these bytes (which may hold zeros, as one read from
// JSON can); a null text for no bytes at all.
RValue BytesString(const std::string& bytes, bool noText = false)
{
    RValue v;
    v.pRefString = noText ? nullptr : RefString_CreateBytes(bytes.data(), bytes.size());
    v.flags = 0;
    v.kind = VALUE_STRING;
    return v;
}

std::string StringBytes(const RValue* v)
{
    if (v == nullptr || ValueKind(*v) != VALUE_STRING)
        return "(not a string)";
    if (v->pRefString == nullptr || v->pRefString->text == nullptr)
        return "(no text)";
    return std::string(v->pRefString->text, RefString_Length(v->pRefString));
}

// A text ends at its first zero byte in a section: a string holding a zero
// is written up to it, so that the values after it read back as written
// (through both restore paths and in a preference value), and saving again
// gives the same bytes.
TEST_F(RollbackStateTest, AStringHoldingAZeroIsWrittenUpToIt)
{
    using namespace std::string_literals;
    // Each way the writer copies a text: under 4 bytes, 4 to 7, 8 to 16 and
    // longer; the zero first, inside and last (from 8 to 16 bytes in the
    // last word, in both words and in the first word alone).
    const std::string texts[] = {"\0"s, "a\0b"s, "abcd\0fg"s, "abcdefgh\0"s, "abcdefghij\0lmno"s, "ab\0defghijklmn"s,
                                 std::string(40, 'x') + "\0tail"s, "no zero here"s};
    CInstance* mover = Mover();
    const auto name = [](size_t k, const char* suffix) { return "z" + std::to_string(k) + suffix; };
    for (size_t k = 0; k < std::size(texts); ++k) {
        RValue text = BytesString(texts[k]);
        Set(mover, name(k, "").c_str(), text);
        ReleaseValue(&text);
        SetNumber(mover, name(k, "n").c_str(), double(k));
    }
    Sealed s;
    SaveSealed(s);
    ASSERT_TRUE(s.seal.Valid());
    const std::vector<uint8_t> copy = s.Bytes();
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "checked");
        for (size_t k = 0; k < std::size(texts); ++k) {
            RValue text = BytesString(texts[k]);  // held again, zero and all
            Set(mover, name(k, "").c_str(), text);
            ReleaseValue(&text);
            SetNumber(mover, name(k, "n").c_str(), -1);
        }
        EXPECT_EQ(sealed ? RestoreFrom(s.block, s.length, s.ids, &s.seal)
                         : RestoreFrom(copy.data(), copy.size(), s.ids, nullptr),
                  "");
        for (size_t k = 0; k < std::size(texts); ++k) {
            EXPECT_EQ(StringBytes(Get(mover, name(k, "").c_str())), std::string(texts[k].c_str())) << k;
            EXPECT_EQ(ValueToReal(*Get(mover, name(k, "n").c_str())), double(k)) << k;
        }
        EXPECT_EQ(Save().bytes, copy);
    }

    RValue prefs = BytesString("ab\0cd"s);
    RollbackBytes b;
    ASSERT_TRUE(Rollback_WritePreferenceValue(prefs, b));
    ReleaseValue(&prefs);
    RValue back;
    ASSERT_TRUE(Rollback_ReadPreferenceValue(b.Data(), b.Size(), &back));
    EXPECT_EQ(StringBytes(&back), "ab");
    ReleaseValue(&back);
}

// A string a load puts back keeps the cell's own string only when that is
// the saved text exactly: not a longer or shorter one, one that differs in
// any byte, one holding a zero after the saved text, nor the one-character
// text that stands for a string without text.
TEST_F(RollbackStateTest, ACellKeepsItsStringOnlyWhenItIsTheSavedText)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        RValue saved, held;
        std::string expect;  // the text after the load
        bool kept;           // whether the cell keeps the held string
    } cases[] = {
        {"the same short text", BytesString("ab"), BytesString("ab"), "ab", true},
        {"the same empty text", BytesString(""), BytesString(""), "", true},
        {"the same 7 bytes", BytesString("abcdefg"), BytesString("abcdefg"), "abcdefg", true},
        {"the same 16 bytes", BytesString("0123456789abcdef"), BytesString("0123456789abcdef"), "0123456789abcdef",
         true},
        {"the same 30 bytes", BytesString(std::string(30, 'q')), BytesString(std::string(30, 'q')),
         std::string(30, 'q'), true},
        {"held longer", BytesString("abc"), BytesString("abcd"), "abc", false},
        {"held shorter", BytesString("abcd"), BytesString("abc"), "abcd", false},
        {"last byte differs", BytesString("0123456789abcdef"), BytesString("0123456789abcdeg"), "0123456789abcdef",
         false},
        {"first byte of 17 differs", BytesString("x0123456789abcdef"), BytesString("y0123456789abcdef"),
         "x0123456789abcdef", false},
        {"held with a zero after the text", BytesString("ab"), BytesString("ab\0c"s), "ab", false},
        {"held with a zero after 9 bytes", BytesString("abcdefghi"), BytesString("abcdefghi\0jk"s), "abcdefghi", false},
        {"no text, held the stand-in", BytesString("", true), BytesString("\x04"), "(no text)", false},
        {"the stand-in saved and held", BytesString("\x04"), BytesString("\x04"), "(no text)", false},
    };
    CInstance* mover = Mover();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set(mover, "t", c.saved);
        SetNumber(mover, "after", 3);
        Sealed s;
        SaveSealed(s);
        const std::vector<uint8_t> copy = s.Bytes();
        for (const bool sealed : {false, true}) {
            SCOPED_TRACE(sealed ? "sealed" : "checked");
            Set(mover, "t", c.held);
            SetNumber(mover, "after", -1);
            const RefString* held = Get(mover, "t")->pRefString;
            EXPECT_EQ(sealed ? RestoreFrom(s.block, s.length, s.ids, &s.seal)
                             : RestoreFrom(copy.data(), copy.size(), s.ids, nullptr),
                      "");
            EXPECT_EQ(StringBytes(Get(mover, "t")), c.expect);
            EXPECT_EQ(Get(mover, "t")->pRefString == held, c.kept);
            EXPECT_EQ(ValueToReal(*Get(mover, "after")), 3);
        }
        ReleaseValue(&c.saved);
        ReleaseValue(&c.held);
    }
}

// A world that still holds exactly the saved instances, in their order, is
// restored as one that does not: the instances references name are found
// (a restored mover, an unmanaged bystander), a mover whose destruction was
// deferred comes back, a newer mover goes, and a struct something outside
// the section holds stays that holder's own, through both restore paths.
TEST_F(RollbackStateTest, TheSavedInstancesInTheirOrderAreRestoredAsAnyWorldIs)
{
    CInstance* mover = Mover();
    CInstance* second = NewMover(1, 2);
    CInstance* bystander = Find(100002);
    ASSERT_NE(bystander, nullptr);
    ASSERT_EQ(bystander->m_instFlags & IF_MANAGED, 0u);
    RValue shared = NewStruct();
    SetNumber(shared.pObj, "n", 1);
    Set(mover, "a", shared);
    Set(second, "a", shared);
    Set(bystander, "keep", shared);
    Set(mover, "b", ObjectValue(second));
    Set(mover, "c", Reference(second->i_id));
    Set(mover, "d", ObjectValue(bystander));
    RoomRollback.currentFrame = 3;
    Sealed s;
    SaveSealed(s);
    ASSERT_TRUE(s.seal.Valid());
    const std::vector<uint8_t> copy = s.Bytes();
    ASSERT_LT(s.ids[0], s.ids[1]);  // in the walk's order, ascending

    enum class Change { None, Deferred, Newer };
    for (const Change change : {Change::None, Change::Deferred, Change::Newer}) {
        for (const bool sealed : {false, true}) {
            SCOPED_TRACE(std::to_string(int(change)) + (sealed ? " sealed" : " checked"));
            SetNumber(Get(mover, "a")->pObj, "n", 2);
            Set(mover, "b", ObjectValue(mover));
            CInstance* newer = nullptr;
            RoomRollback.currentFrame = 5;
            if (change == Change::Deferred) {
                second->m_instFlags |= IF_DEFERRED_DESTROY;
                second->m_deferredDestroyFrame = 5;
                ++RoomPendingDeferredDestroys;
            } else if (change == Change::Newer) {
                newer = NewMover(5, 6);
            }
            RoomRollback.currentFrame = 3;
            EXPECT_EQ(sealed ? RestoreFrom(s.block, s.length, s.ids, &s.seal)
                             : RestoreFrom(copy.data(), copy.size(), s.ids, nullptr),
                      "");
            EXPECT_EQ(Get(mover, "b")->pObj, second);
            EXPECT_EQ(Get(mover, "c")->v32, second->i_id);
            EXPECT_EQ(Get(mover, "d")->pObj, bystander);
            EXPECT_EQ(second->m_instFlags & (IF_DEFERRED_DESTROY | IF_MARKED), 0u);
            EXPECT_EQ(RoomPendingDeferredDestroys, 0);
            if (newer != nullptr) {
                EXPECT_NE(newer->m_instFlags & IF_MARKED, 0u);
            }
            EXPECT_EQ(Get(mover, "a")->pObj, Get(second, "a")->pObj);
            EXPECT_NE(Get(mover, "a")->pObj, shared.pObj);
            EXPECT_EQ(Get(bystander, "keep")->pObj, shared.pObj);
            EXPECT_EQ(ValueToReal(*Get(Get(mover, "a")->pObj, "n")), 1);
            EXPECT_EQ(Save().bytes, copy);
        }
    }
    EXPECT_EQ(ValueToReal(*Get(shared.pObj, "n")), 2);  // changed through the mover before the first load
    ReleaseValue(&shared);
}

// The save and the restore walk the room's instances themselves: the walk
// meets the instances the with-iterator over all instances meets, in its
// order, whatever state they are in (marked, deferred, deactivated before
// and after the room applies it, unmanaged), and stops when told to.
TEST_F(RollbackStateTest, TheInstanceWalkIsTheWithIteratorsOverAllInstances)
{
    const auto iterated = [] {
        std::vector<CInstance*> met;
        WithIterator it;
        WithIterator_Init(&it, -3, nullptr, nullptr, true);
        while (VXObjectBase* v = WithIterator_Current(&it)) {
            WithIterator_Next(&it);
            met.push_back(static_cast<CInstance*>(v));
        }
        return met;
    };
    const auto walked = [] {
        std::vector<CInstance*> met;
        EXPECT_TRUE(RollbackFormat_ForEachInstance([&met](CInstance* instance) {
            met.push_back(instance);
            return true;
        }));
        return met;
    };
    CInstance* marked = NewMover(1, 1);
    CInstance* deferred = NewMover(2, 2);
    CInstance* deactivated = NewMover(3, 3);
    NewMover(4, 4);
    marked->m_instFlags |= IF_MARKED;
    deferred->m_instFlags |= IF_DEFERRED_DESTROY;
    deactivated->Deactivate();
    EXPECT_GE(walked().size(), 5u);
    EXPECT_EQ(walked(), iterated());
    Room_Current()->ApplyActivationChanges();
    const std::vector<CInstance*> after = iterated();
    EXPECT_EQ(walked(), after);
    EXPECT_EQ(std::count(after.begin(), after.end(), deactivated), 0);
    int visits = 0;
    EXPECT_FALSE(RollbackFormat_ForEachInstance([&visits](CInstance*) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
    marked->m_instFlags &= ~IF_MARKED;
    deferred->m_instFlags &= ~IF_DEFERRED_DESTROY;
}

// A fresh section of the world (its id list into s) after a frame word.
void Section(RollbackBytes& b, Sealed& s)
{
    b.U64(7);
    Rollback_SerializeInstances(b, s.ids);
}

// The block of b becomes the sealed save's, with the seal b hands on: none,
// after a write.
void HandOver(RollbackBytes& b, Sealed& s)
{
    s.length = b.Size();
    RollbackBytes_FreeBlock(s.block);
    s.block = b.Release(&s.seal);
    EXPECT_FALSE(s.seal.Valid());
}

// The ascending order kept for a map layout serves only a map that holds
// it: an instance and a struct that each lose one variable and gain another
// keep their count and capacity, yet are written and read back with the
// variables they have, through both restore paths; a record whose shape is
// the older one puts the older variables back.
TEST_F(RollbackStateTest, AVariableOrderKeptForALayoutServesOnlyMapsThatHoldIt)
{
    CInstance* mover = Mover();
    RValue s = NewStruct();
    SetNumber(s.pObj, "k1", 1);
    SetNumber(s.pObj, "k2", 2);
    SetNumber(s.pObj, "k3", 3);
    Set(mover, "s", s);
    SetNumber(mover, "p", 1);
    SetNumber(mover, "q", 2);
    const Saved older = Save();
    const auto remove = [](VXObjectBase* object, const char* name) {
        ASSERT_TRUE(Object_RemoveMember(object, Struct_GetOrAddMemberId(name)));
    };
    const auto layout = [](VXObjectBase* object) {
        return std::make_pair(object->m_pPropertyMap->Capacity(), object->m_pPropertyMap->Count());
    };
    const auto structBefore = layout(s.pObj), moverBefore = layout(mover);
    remove(s.pObj, "k2");
    SetNumber(s.pObj, "k4", 4);
    remove(mover, "p");
    SetNumber(mover, "r", 3);
    ASSERT_EQ(layout(s.pObj), structBefore);
    ASSERT_EQ(layout(mover), moverBefore);

    Sealed newer;
    SaveSealed(newer);
    ASSERT_TRUE(newer.seal.Valid());
    const std::vector<uint8_t> copy = newer.Bytes();
    const auto number = [](VXObjectBase* object, const char* name) {
        const RValue* v = object->FindSlot(Struct_GetOrAddMemberId(name));
        return v == nullptr || ValueKind(*v) == VALUE_UNSET ? -1.0 : ValueToReal(*v);
    };
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "checked");
        SetNumber(mover, "q", 9);
        SetNumber(mover, "r", 9);
        SetNumber(s.pObj, "k4", 9);
        EXPECT_EQ(sealed ? RestoreFrom(newer.block, newer.length, newer.ids, &newer.seal)
                         : RestoreFrom(copy.data(), copy.size(), newer.ids, nullptr),
                  "");
        VXObjectBase* restored = Get(mover, "s")->pObj;
        EXPECT_EQ(number(restored, "k1"), 1);
        EXPECT_EQ(number(restored, "k2"), -1);
        EXPECT_EQ(number(restored, "k3"), 3);
        EXPECT_EQ(number(restored, "k4"), 4);
        EXPECT_EQ(number(mover, "p"), -1);
        EXPECT_EQ(number(mover, "q"), 2);
        EXPECT_EQ(number(mover, "r"), 3);
        EXPECT_EQ(Save().bytes, copy);
    }
    EXPECT_EQ(Restore(older), "");
    EXPECT_EQ(number(mover, "p"), 1);
    EXPECT_EQ(number(mover, "r"), -1);
    EXPECT_EQ(number(Get(mover, "s")->pObj, "k2"), 2);
    EXPECT_EQ(number(Get(mover, "s")->pObj, "k4"), -1);
    EXPECT_EQ(Save().bytes, older.bytes);
    ReleaseValue(&s);
}

// Bytes the serialiser did not leave as they are never take the sealed
// path: each case spoils the first record's depth, which only the checked
// path refuses.
TEST_F(RollbackStateTest, BytesFromAnywhereElseAreChecked)
{
    NewMover(1, 2);
    struct Case {
        const char* name;
        std::string (*load)(Sealed& s);
    } const cases[] = {
        {"a copy of a sealed block",
         [](Sealed& s) {
             std::vector<uint8_t> copy = s.Bytes();
             SpoilDepth(copy.data());
             return RestoreFrom(copy.data(), copy.size(), s.ids, &s.seal);
         }},
        {"a sealed block read with another id list",
         [](Sealed& s) {
             SpoilDepth(s.block);
             return RestoreFrom(s.block, s.length, {s.ids[0]}, &s.seal);
         }},
        {"a sealed block read with another length",
         [](Sealed& s) {
             SpoilDepth(s.block);
             return RestoreFrom(s.block, s.length - 1, s.ids, &s.seal);
         }},
        {"a block written into after the save",
         [](Sealed& s) {
             RollbackBytes b;
             Section(b, s);
             int32_t nan;
             const float f = std::numeric_limits<float>::quiet_NaN();
             memcpy(&nan, &f, 4);
             b.PatchS32(kFirstDepth, nan);
             HandOver(b, s);
             return RestoreFrom(s.block, s.length, s.ids, &s.seal);
         }},
        {"a block emptied and filled by hand",
         [](Sealed& s) {
             RollbackBytes b;
             Section(b, s);
             std::vector<uint8_t> bytes(b.Data(), b.Data() + b.Size());
             SpoilDepth(bytes.data());
             b.Clear();
             b.Put(bytes.data(), bytes.size());
             HandOver(b, s);
             return RestoreFrom(s.block, s.length, s.ids, &s.seal);
         }},
        {"a block handed over without its seal",
         [](Sealed& s) {
             RollbackBytes b;
             Section(b, s);
             s.length = b.Size();
             RollbackBytes_FreeBlock(s.block);
             s.block = b.Release();
             SpoilDepth(s.block);
             return RestoreFrom(s.block, s.length, s.ids, &s.seal);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sealed s;
        SaveSealed(s);
        ASSERT_TRUE(s.seal.Valid());
        Mover()->i_x = 55;
        const std::vector<uint8_t> before = Save().bytes;
        const uint64_t sealed = Rollback_SealedRestoreCount();
        EXPECT_EQ(c.load(s), kSpoiledDepth);
        EXPECT_EQ(Rollback_SealedRestoreCount(), sealed);
        EXPECT_EQ(Save().bytes, before);
    }

    // A world whose record a load would refuse is not sealed when saved.
    Mover()->i_depth = std::numeric_limits<float>::infinity();
    Sealed s;
    SaveSealed(s);
    EXPECT_FALSE(s.seal.Valid());
    EXPECT_EQ(RestoreFrom(s.block, s.length, s.ids, &s.seal), kSpoiledDepth);
    Mover()->i_depth = 0;

    // The image index as well, and on a record after one with a path: the
    // check finds each field where the record has it.
    Mover()->PathTimeline()->pathSpeed = 2;
    CInstance* second = nullptr;
    for (int32_t id : s.ids)
        if (id != Mover()->i_id)
            second = Find(id);
    ASSERT_NE(second, nullptr);
    // Bytes enough after the second record's start that its fields are
    // checked in one look, as the longest record's would be.
    RValue text;
    MakeStringValue(&text, std::string(96, 't').c_str());
    Set(second, "long", text);
    ReleaseValue(&text);
    const auto refusal = [&](float* field) {
        const float kept = *field;
        *field = std::numeric_limits<float>::quiet_NaN();
        Sealed spoiled;
        SaveSealed(spoiled);
        *field = kept;
        EXPECT_FALSE(spoiled.seal.Valid());
        return RestoreFrom(spoiled.block, spoiled.length, spoiled.ids, &spoiled.seal);
    };
    EXPECT_EQ(refusal(&Mover()->i_imageindex), kSpoiledDepth);
    const std::string secondDepth = refusal(&second->i_depth);
    EXPECT_NE(secondDepth, kSpoiledDepth);
    EXPECT_EQ(secondDepth.rfind("Rollback state record at byte ", 0), 0u) << secondDepth;
    EXPECT_EQ(refusal(&second->i_imageindex), secondDepth);
    const std::vector<uint8_t> unspoiled = Save().bytes;
    Sealed again;
    SaveSealed(again);
    EXPECT_EQ(RestoreFrom(again.Bytes().data(), again.length, again.ids, nullptr), "");
    EXPECT_EQ(Save().bytes, unspoiled);
}

// A sync test loads the frames it saved itself as sealed, and its
// re-simulated frames match the first ones (no checksum line).
TEST_F(RollbackStateTest, ASyncTestLoadsItsOwnFramesAsSealed)
{
    // The frames collect: objects earlier tests of this process left in the
    // collector's records (their worlds torn down) are forgotten first.
    GC_ResetGenerations();
    RValue text;
    MakeStringValue(&text, "kept");
    Set(Mover(), "a", text);
    Set(Mover(), "b", NewStruct());
    ReleaseValue(&text);
    RValue result;
    SetUndefined(&result);
    ScriptArgList args{0, nullptr};
    CaptureStdout capture;
    testing::internal::CaptureStderr();
    ASSERT_EQ(Message([&] { ExecuteScript(FindScriptIndex("start_sync"), Mover(), Mover(), 0, &result, &args); }),
              "");
    const uint64_t before = Rollback_SealedRestoreCount();
    EXPECT_EQ(Message([] {
                  for (int k = 0; k < 12; ++k)
                      DoAStep();
              }),
              "");
    const uint64_t sealed = Rollback_SealedRestoreCount() - before;
    const bool running = Rollback_HasSession();
    Rollback_ResetGameState();
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string out = capture.Finish();
    EXPECT_TRUE(running) << out;
    EXPECT_GE(sealed, 8u) << out;
    EXPECT_EQ(errors, "");
    ReleaseValue(&result);
    GR_Texture_Shutdown();  // the player avatar's texture
}

TEST_F(RollbackStateTest, DetachedInstancesHoldTheRecordsOutsideTheWorld)
{
    SetNumber(Mover(), "a", 2.5);
    NewMover(4, 5);
    const Saved s = Save();
    std::vector<CInstance*> detached;
    ASSERT_TRUE(Rollback_ReadDetachedInstances(s.bytes.data(), s.bytes.size(), 8, detached));
    ASSERT_EQ(detached.size(), 2u);
    EXPECT_EQ(detached[0]->i_id, 0);
    EXPECT_EQ(detached[1]->i_x, 4);
    EXPECT_EQ(ValueToReal(*Get(detached[0], "a")), 2.5);
    EXPECT_EQ(InstanceIdMap_Find(0), nullptr);
    Rollback_FreeDetachedInstances(detached);
}

TEST_F(RollbackStateTest, PreferenceValuesKeepToTheirLimits)
{
    RValue prefs = NewStruct();
    RValue name;
    MakeStringValue(&name, "blue");
    Set(prefs.pObj, "a", name);
    ReleaseValue(&name);
    Set(prefs.pObj, "b", ObjectValue(Mover()));
    RollbackBytes b;
    ASSERT_TRUE(Rollback_WritePreferenceValue(prefs, b));
    RValue back;
    ASSERT_TRUE(Rollback_ReadPreferenceValue(b.Data(), b.Size(), &back));
    EXPECT_STREQ(ValueStringText(*Get(back.pObj, "a")), "blue");
    EXPECT_EQ(ValueKind(*Get(back.pObj, "b")), VALUE_UNDEFINED);  // no instance by a peer's id

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } const cases[] = {
        {"tag 2", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "Invalid ReferenceKind 2 (malformed input?)."},
        {"cut", {0, 0, 0, 0, 1, 2}, "Rollback state truncated at byte 4."},
        {"bytes after the value", {5, 0, 0, 0, 1}, "Player preferences have 1 bytes after their value."},
        {"over 800 bytes", std::vector<uint8_t>(801, 5), "Player preferences take 801 bytes; at most 800 are allowed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Message([&] { Rollback_ReadPreferenceValue(c.bytes.data(), c.bytes.size(), &back); }), c.message);
    }
    // Nesting: 64 arrays deep read, 65 do not (arrays without an index keep
    // them within 800 bytes).
    for (int depth : {64, 65}) {
        RollbackBytes nested;
        for (int k = 0; k < depth; ++k)
            nested.U32(VALUE_ARRAY), nested.U8(3), nested.S32(1);
        nested.U32(VALUE_UNDEFINED);
        const std::string m = Message([&] { Rollback_ReadPreferenceValue(nested.Data(), nested.Size(), &back); });
        EXPECT_EQ(m, depth == 64 ? "" : "Rollback state nests deeper than 64.");
    }
}

} // namespace

namespace {

class RollbackDiffTest : public RollbackWorldTest {
protected:
    static std::string Diff(const Saved& base, const Saved& rollback)
    {
        RollbackVisited* visited = RollbackVisited_New();
        CaptureStdout capture;
        Rollback_DiffStates(visited, base.bytes.data(), int32_t(base.bytes.size()), rollback.bytes.data(),
                            int32_t(rollback.bytes.size()));
        RollbackVisited_Free(visited);
        return capture.Finish();
    }
    // The lines between the byte position and the end line, but the length line.
    static std::string Body(const std::string& out)
    {
        const size_t from = out.find('\n', out.find("Diff at byte position")) + 1;
        const size_t to = out.find("=========== End Diff ===========\n");
        if (from == 0 || to == std::string::npos)
            return "<malformed>";
        std::string body;
        for (size_t at = from; at < to;) {
            const size_t next = out.find('\n', at) + 1;
            if (out.compare(at, 17, "Diff in state len") != 0)
                body += out.substr(at, next - at);
            at = next;
        }
        return body;
    }
};

TEST_F(RollbackDiffTest, IdenticalStatesPrintOnlyTheFrame)
{
    SetNumber(Mover(), "a", 1);
    const Saved s = Save();
    EXPECT_EQ(Diff(s, s), "============= Diff =============\nDiff at byte position " + std::to_string(s.bytes.size()) +
                              "\n=========== End Diff ===========\n");
}

// Each case changes the world after the base save; the rollback state is
// saved after it.
TEST_F(RollbackDiffTest, EachDifferencePrintsItsLine)
{
    struct Case {
        const char* name;
        void (*before)(CInstance* mover);
        void (*after)(CInstance* mover);
        const char* lines;
    } const cases[] = {
        {"x of the first instance", [](CInstance*) {}, [](CInstance* m) { m->i_x = 11; },
         "Instance 0 (mover) diff in i_x: 10.000000 11.000000\n"},
        {"numbers equal in single precision", [](CInstance* m) { SetNumber(m, "a", 0.1); },
         [](CInstance* m) { SetNumber(m, "a", 0.1 + 1e-12); }, ""},
        {"a struct holding itself is walked once",
         [](CInstance* m) {
             RValue s = NewStruct();
             Set(s.pObj, "me", s);
             SetNumber(s.pObj, "c", 1);
             Set(m, "a", s);
         },
         [](CInstance* m) { SetNumber(Get(m, "a")->pObj, "c", 2); },
         "Instance 0 (mover) diff in varMap.a.varMap.c: 1.000000 2.000000\n"},
        {"instance counts", [](CInstance*) {}, [](CInstance*) { NewMover(1, 1); },
         "Diff in number of instances: 1 != 2\n"},
        {"a kind change", [](CInstance* m) { SetNumber(m, "a", 0); },
         [](CInstance* m) {
             RValue v;
             v.v64 = 0, v.flags = 0, v.kind = VALUE_INT32;
             Set(m, "a", v);
         },
         "Instance 0 (mover) diff in kind of rvalues of varMap.a: 0 7\n"},
        {"array lengths",
         [](CInstance* m) {
             RValue v;
             CreateArrayFromReals(&v, 2, 1.0, 2.0);
             Set(m, "a", v);
             ReleaseValue(&v);
         },
         [](CInstance* m) {
             RValue v;
             CreateArrayFromReals(&v, 1, 1.0);
             Set(m, "a", v);
             ReleaseValue(&v);
         },
         "Instance 0 (mover) diff in varMap.a array lengths: 2 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInstance* mover = Mover();
        c.before(mover);
        const Saved base = Save();
        c.after(mover);
        const Saved rollback = Save();
        const std::string out = Diff(base, rollback);
        EXPECT_EQ(Body(out), c.lines) << out;
        EXPECT_EQ(Restore(base), "");
        ClearVariables(mover);
    }
}

} // namespace

namespace {

// The world as the independent reader prints it (rollback_state.py).
struct WorldDump {
    std::vector<int32_t> ids;
    std::map<const void*, int32_t> seen;
    int32_t next = 0;

    static std::string Num(double v)
    {
        char text[64];
        snprintf(text, sizeof text, "%.9g", v);
        return text;
    }
    std::string Variables(CInstance* owner, VXObjectBase* object, bool inline_)
    {
        std::map<int32_t, RValue*> sorted;
        if (object->m_pPropertyMap != nullptr)
            for (auto& entry : *object->m_pPropertyMap)
                if (ValueKind(*entry.value) != VALUE_UNSET)
                    sorted[entry.key] = entry.value;
        std::string out;
        for (const auto& [id, cell] : sorted) {
            if (inline_)
                out += (out.empty() ? "" : ", ") + std::to_string(id) + ": " + Value(owner, *cell);
            else
                out += "  " + std::to_string(id) + " = " + Value(owner, *cell) + "\n";
        }
        return out;
    }
    std::string Value(CInstance* owner, const RValue& v)
    {
        switch (ValueKind(v)) {
        case VALUE_REAL:
            return Num(v.val);
        case VALUE_BOOL:
            return "bool " + Num(v.val);
        case VALUE_STRING:
            // (A string without text is written as kRollbackNoText.)
            if (v.pRefString == nullptr || v.pRefString->text == nullptr)
                return "\"" + std::string(kRollbackNoText) + "\"";
            return "\"" + std::string(ValueStringText(v)) + "\"";
        case VALUE_UNDEFINED:
            return "undefined";
        case VALUE_REF: {
            const auto at = std::find(ids.begin(), ids.end(), v.v32);
            return at == ids.end() ? "undefined" : "ref " + std::to_string(at - ids.begin());
        }
        case VALUE_ARRAY: {
            if (seen.count(v.pArray))
                return "#" + std::to_string(seen[v.pArray]);
            seen[v.pArray] = next++;
            std::string out = "[";
            for (int32_t k = 0; k < v.pArray->m_length; ++k)
                out += (k ? ", " : "") + Value(owner, v.pArray->m_items[k]);
            return out + "]";
        }
        case VALUE_OBJECT: {
            if (v.pObj->m_kind == OBJECT_KIND_INSTANCE) {
                auto* i = static_cast<CInstance*>(v.pObj);
                return "instance " + std::to_string(i == owner ? -1 : i->i_id) + " of " + std::to_string(i->i_objindex);
            }
            if (seen.count(v.pObj))
                return "#" + std::to_string(seen[v.pObj]);
            const int32_t index = next++;
            seen[v.pObj] = index;
            return "struct#" + std::to_string(index) + "{" + Variables(owner, v.pObj, true) + "}";
        }
        default:
            return "?";
        }
    }
};

// The independent reader of the layout decodes the section into what the
// world holds: each saved instance's fields and variables in saved order.
// Every fixed field of the instance's record as the reader's --fields line
// names it, from the instance's own members.
std::string FieldsLine(const CInstance* i)
{
    const auto list = [](std::initializer_list<double> values) {
        std::string out;
        for (const double v : values)
            out += (out.empty() ? "" : " ") + WorldDump::Num(v);
        return "[" + out + "]";
    };
    std::string alarms;
    for (const int32_t a : i->i_timer)
        alarms += (alarms.empty() ? "" : " ") + std::to_string(a);
    std::string path = "none";
    if (const PathTimelineState* t = i->m_pPathTimeline)
        path = list({double(t->pathIndex), t->pathPosition, t->pathPositionPrevious, t->pathSpeed, t->pathScale,
                     t->pathOrientation, double(t->pathEndAction), t->pathXStart, t->pathYStart,
                     double(t->timelineIndex), t->timelinePrevious, t->timelinePosition, t->timelineSpeed});
    return "  fields flags=" + std::to_string(i->m_instFlags & ~(IF_ON_LAYER | IF_IN_TREE)) +
           " sprite=" + std::to_string(i->i_spriteindex) + " image=" +
           list({i->m_sequenceFrame, i->m_unnamedFloat, i->m_playbackScale, i->i_imageindex, i->i_imagespeed,
                 i->i_imagescalex, i->i_imagescaley, i->i_imageangle, i->i_imagealpha}) +
           " blend=" + std::to_string(i->i_imageblend) + " mask=" + std::to_string(i->i_maskindex) +
           " depth=" + WorldDump::Num(i->i_depth) + " current=" + WorldDump::Num(i->m_listDepth) + " motion=" +
           list({i->i_x, i->i_y, i->i_xstart, i->i_ystart, i->i_xprevious, i->i_yprevious, i->i_direction,
                 i->i_speed, i->i_friction, i->i_gravitydir, i->i_gravity, i->i_hspeed, i->i_vspeed,
                 i->i_bbox[0], i->i_bbox[2], i->i_bbox[1], i->i_bbox[3]}) +
           " persistent=" + std::to_string((i->m_instFlags & IF_PERSISTENT) ? 1 : 0) + " alarms=[" + alarms +
           "] path=" + path + " layer=" + std::to_string(i->m_layerId) +
           " mouse=0 last=" + WorldDump::Num(i->m_skeletonFrameCount) + "\n";
}

// The independent reader of the layout decodes the section into what the
// world holds: each saved instance's fields and variables in saved order
// (with fields, every fixed field of each record).
void ExpectTheIndependentReaderSeesTheWorld(const RollbackBytes& b, WorldDump& dump, bool fields = false)
{
    std::string expected;
    for (size_t n = 0; n < dump.ids.size(); ++n) {
        CInstance* i = InstanceIdMap_Find(dump.ids[n]);
        expected += "instance " + std::to_string(n) + " object=" + std::to_string(i->i_objindex) +
                    " x=" + WorldDump::Num(i->i_x) + " y=" + WorldDump::Num(i->i_y) +
                    " depth=" + WorldDump::Num(i->i_depth) + " alarm0=" + std::to_string(i->i_timer[0]) +
                    " layer=" + std::to_string(i->m_layerId) + "\n" + (fields ? FieldsLine(i) : "") +
                    dump.Variables(i, i, false);
    }
    const SubprocessResult r =
        RunSubprocess(std::string("python3 ") + ROLLBACK_STATE_PY + (fields ? " --fields" : ""),
                      std::string(reinterpret_cast<const char*>(b.Data()), b.Size()));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, expected);
}

TEST_F(RollbackStateTest, AnIndependentReaderOfTheLayoutSeesTheWorld)
{
    CInstance* mover = Mover();
    CInstance* second = NewMover(1.5f, -2);
    second->i_depth = -10;
    second->i_timer[0] = 12;
    RValue s = NewStruct(), array, text;
    CreateArrayFromReals(&array, 3, 1.0, 2.0, 3.0);
    MakeStringValue(&text, "words");
    SetNumber(s.pObj, "c", 0.25);
    Set(s.pObj, "a", text);
    Set(s.pObj, "b", array);
    Set(mover, "a", s);
    Set(mover, "b", array);
    Set(mover, "c", Reference(second->i_id));
    Set(mover, "me", ObjectValue(mover));
    Set(second, "a", s);
    Set(second, "b", Reference(100002));
    Set(second, "c", ObjectValue(mover));
    ReleaseValue(&array);
    ReleaseValue(&text);

    RollbackBytes b;
    WorldDump dump;
    ASSERT_TRUE(Rollback_SerializeInstances(b, dump.ids));
    ExpectTheIndependentReaderSeesTheWorld(b, dump);
}


// The names of two variables whose ids share a home slot in a map.
std::pair<std::string, std::string>& HomeMates()
{
    static std::pair<std::string, std::string> names;
    return names;
}

// Each instance or struct of a layout the save and restore have met is
// tagged with the variable order kept for it, and taken by that tag while
// its keys stay as they are. Each case changes keys after a save and a
// restore have tagged the maps (the mover's, its struct's, and a second
// mover's of the same layout): the next save writes what the world holds
// (as the independent reader sees it), and restoring the saves from before
// and after the change, through both paths, gives each world back.
TEST_F(RollbackStateTest, EveryChangeOfAMapsKeysAfterASaveIsSeenByTheNextSaveAndRestore)
{
    using Change = void (*)(CInstance* mover, VXObjectBase* s);
    struct Case {
        const char* name;
        Change change;
        bool homeMates = false;  // the mover holds two variables of one home slot (HomeMates)
    };
    static const Case cases[] = {
        {"a variable removed and another added",
         [](CInstance* mover, VXObjectBase*) {
             RValue key;
             MakeStringValue(&key, "v3");
             CallBuiltin("variable_struct_remove", nullptr, {ObjectValue(mover), key});
             ReleaseValue(&key);
             SetNumber(mover, "w", 3);
         }},
        {"a struct member removed and another added",
         [](CInstance*, VXObjectBase* s) {
             RValue key;
             MakeStringValue(&key, "k2");
             CallBuiltin("variable_struct_remove", nullptr, {ObjectValue(s), key});
             ReleaseValue(&key);
             SetNumber(s, "k4", 4);
         }},
        {"variable_instance_set of a new name",
         [](CInstance* mover, VXObjectBase*) {
             RValue key;
             MakeStringValue(&key, "fresh");
             RValue id, value;
             SetReal(&id, mover->i_id);
             SetReal(&value, 11);
             CallBuiltin("variable_instance_set", mover, {id, key, value});
             ReleaseValue(&key);
         }},
        {"the same keys in other slots",
         [](CInstance* mover, VXObjectBase*) {
             // Two keys of one home slot, put in and taken out the other way
             // round: each lands where the other was.
             CPropertyMap& map = *mover->m_pPropertyMap;
             const int32_t ka = Id(HomeMates().first.c_str()), kb = Id(HomeMates().second.c_str());
             const int32_t ia = map.FindIndex(ka), ib = map.FindIndex(kb);
             ASSERT_GE(ia, 0);
             ASSERT_GE(ib, 0);
             RValue* ca = *map.Find(ka);
             RValue* cb = *map.Find(kb);
             map.Remove(ka);
             map.Remove(kb);
             map.Insert(kb, cb);
             map.Insert(ka, ca);
             EXPECT_EQ(map.FindIndex(ka), ib);
             EXPECT_EQ(map.FindIndex(kb), ia);
         },
         true},
        {"growth past the map's room",
         [](CInstance* mover, VXObjectBase*) {
             const int32_t capacity = mover->m_pPropertyMap->Capacity();
             for (int32_t k = 0; mover->m_pPropertyMap->Capacity() == capacity; ++k)
                 SetNumber(mover, ("g" + std::to_string(k)).c_str(), k);
         }},
        {"instance_change away and back",
         [](CInstance* mover, VXObjectBase*) {
             // Both movers, in their order, so that the walk meets them as
             // before.
             CInstance* second = Find(mover->i_id + 1);
             ASSERT_NE(second, nullptr);
             for (CInstance* i : {mover, second}) {
                 Command_InstanceChange(i, 1, false);
                 Command_InstanceChange(i, 0, false);
             }
             UpdateActiveLists();
             SetNumber(mover, "v0", 99);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInstance* mover = NewMover(1, 2);
        CInstance* second = NewMover(3, 4);
        RValue s = NewStruct();
        for (const char* k : {"k1", "k2", "k3"})
            SetNumber(s.pObj, k, k[1] - '0');
        for (CInstance* i : {mover, second}) {
            Set(i, "s", s);
            for (int32_t v = 0; v < 12; ++v) {
                if (v % 3 == 1) {
                    RValue text;
                    MakeStringValue(&text, ("text " + std::to_string(v)).c_str());
                    Set(i, ("v" + std::to_string(v)).c_str(), text);
                    ReleaseValue(&text);
                } else {
                    SetNumber(i, ("v" + std::to_string(v)).c_str(), v + 0.5);
                }
            }
        }
        if (c.homeMates) {
            // The first two names whose ids share a home slot in a map of
            // the mover's capacity (with room for both).
            const int32_t mask = mover->m_pPropertyMap->Capacity() - 1;
            std::map<int32_t, std::string> homes;
            std::string first, second_;
            for (int32_t n = 0; second_.empty(); ++n) {
                const std::string name = "home" + std::to_string(n);
                const int32_t home = CPropertyMap::HashOf(Id(name.c_str())) & mask;
                const auto [at, fresh] = homes.emplace(home, name);
                if (!fresh)
                    first = at->second, second_ = name;
            }
            ASSERT_LT(mover->m_pPropertyMap->Count() + 2, mover->m_pPropertyMap->GrowThreshold());
            HomeMates() = {first, second_};
            SetNumber(mover, first.c_str(), 100);
            SetNumber(mover, second_.c_str(), 101);
        }
        const Saved before = Save();
        EXPECT_EQ(Restore(before), "");  // tags the maps on the restore side as well

        c.change(mover, s.pObj);
        RollbackBytes b;
        WorldDump dump;
        ASSERT_TRUE(Rollback_SerializeInstances(b, dump.ids));
        ExpectTheIndependentReaderSeesTheWorld(b, dump);
        Sealed after;
        SaveSealed(after);
        ASSERT_TRUE(after.seal.Valid());
        const std::vector<uint8_t> afterBytes = after.Bytes();

        EXPECT_EQ(Restore(before), "");
        EXPECT_EQ(Save().bytes, before.bytes);
        EXPECT_EQ(RestoreFrom(afterBytes.data(), afterBytes.size(), after.ids, nullptr), "");
        EXPECT_EQ(Save().bytes, afterBytes);
        EXPECT_EQ(Restore(before), "");
        EXPECT_EQ(RestoreFrom(after.block, after.length, after.ids, &after.seal), "");
        EXPECT_EQ(Save().bytes, afterBytes);

        Command_InstanceDestroyImmediate(mover);
        Command_InstanceDestroyImmediate(second);
        ReleaseValue(&s);
    }
}

// Two structs and an array that many instances hold in turn, so that the
// value written or read just before is now the same object and now another:
// the independent reader sees each by its own index, and both restore paths
// give every holder its object back, shared as saved.
TEST_F(RollbackStateTest, ObjectsSharedInTurnByManyInstancesKeepTheirIndexes)
{
    RValue first = NewStruct(), second = NewStruct(), array;
    SetNumber(first.pObj, "c", 1);
    SetNumber(second.pObj, "c", 2);
    CreateArrayFromReals(&array, 2, 1.0, 2.0);
    std::vector<CInstance*> movers{Mover()};
    for (int k = 1; k < 6; ++k)
        movers.push_back(NewMover(float(k), 0));
    const auto hold = [&](CInstance* i, int k) {
        Set(i, "a", k % 2 ? first : second);
        Set(i, "b", array);
        Set(i, "c", k % 3 == 2 ? array : k % 3 ? second : first);
        SetNumber(i, "d", k);
    };
    for (size_t k = 0; k < movers.size(); ++k)
        hold(movers[k], int(k));

    RollbackBytes b;
    WorldDump dump;
    ASSERT_TRUE(Rollback_SerializeInstances(b, dump.ids));
    ExpectTheIndependentReaderSeesTheWorld(b, dump);

    Sealed sealed;
    SaveSealed(sealed);
    ASSERT_TRUE(sealed.seal.Valid());
    const std::vector<uint8_t> copy = sealed.Bytes();
    // Which object each holder's "a" and "c" are, as indexes of first seen.
    const auto sharing = [&] {
        std::vector<const void*> seen;
        std::string out;
        for (CInstance* i : movers)
            for (const char* name : {"a", "b", "c"}) {
                const void* object = Get(i, name)->ptr;
                auto at = std::find(seen.begin(), seen.end(), object);
                if (at == seen.end())
                    at = seen.insert(seen.end(), object);
                out += std::to_string(at - seen.begin()) + " ";
            }
        return out;
    };
    const std::string saved = sharing();
    for (const bool useSeal : {false, true}) {
        SCOPED_TRACE(useSeal ? "sealed" : "checked");
        // Every holder changed: the objects swapped and the array let go.
        for (size_t k = 0; k < movers.size(); ++k) {
            hold(movers[k], int(k) + 1);
            SetNumber(movers[k], "b", 0);
        }
        const uint8_t* bytes = useSeal ? sealed.block : copy.data();
        EXPECT_EQ(RestoreFrom(bytes, copy.size(), sealed.ids, useSeal ? &sealed.seal : nullptr), "");
        EXPECT_EQ(sharing(), saved);
        EXPECT_EQ(Save().bytes, copy);
    }
    ReleaseValue(&array);
}

// Each fixed field of a record lies where the layout puts it: every field of
// two instances (one with a path record) set to a value of its own, read
// back by the independent reader field by field.
TEST_F(RollbackStateTest, TheIndependentReaderSeesEveryFieldOfARecordInItsPlace)
{
    CInstance* mover = Mover();
    CInstance* second = NewMover(3, 4);
    second->SetPathPosition(0.5f);
    float next = 1.25f;
    for (CInstance* i : {mover, second}) {
        for (float* f : {&i->m_sequenceFrame, &i->m_unnamedFloat, &i->m_playbackScale, &i->i_imageindex,
                         &i->i_imagespeed, &i->i_imagescalex, &i->i_imagescaley, &i->i_imageangle,
                         &i->i_imagealpha, &i->i_depth, &i->m_listDepth, &i->i_x, &i->i_y, &i->i_xstart,
                         &i->i_ystart, &i->i_xprevious, &i->i_yprevious, &i->i_direction, &i->i_speed,
                         &i->i_friction, &i->i_gravitydir, &i->i_gravity, &i->i_hspeed, &i->i_vspeed,
                         &i->m_skeletonFrameCount})
            *f = next++;
        i->i_spriteindex = int32_t(next++);
        i->i_imageblend = uint32_t(next++);
        i->i_maskindex = int32_t(next++);
        for (int32_t& alarm : i->i_timer)
            alarm = int32_t(next++);
        // A box of four different sides, kept (not worked out again) by the save.
        i->m_instFlags &= ~IF_BBOX_DIRTY;
        for (float& side : i->i_bbox)
            side = next++;
        i->m_instFlags |= IF_PERSISTENT;
    }
    PathTimelineState* t = second->PathTimeline();
    for (float* f : {&t->pathPosition, &t->pathPositionPrevious, &t->pathSpeed, &t->pathScale, &t->pathOrientation,
                     &t->pathXStart, &t->pathYStart, &t->timelinePrevious, &t->timelinePosition, &t->timelineSpeed})
        *f = next++;
    t->pathIndex = 2;
    t->pathEndAction = 3;
    t->timelineIndex = 4;
    mover->m_instFlags &= ~IF_PERSISTENT;  // one of each

    RollbackBytes b;
    WorldDump dump;
    ASSERT_TRUE(Rollback_SerializeInstances(b, dump.ids));
    ExpectTheIndependentReaderSeesTheWorld(b, dump, true);
}

// The values most records hold (numbers, bools, strings owned or not, of
// every length the writer copies its own way, the struct many instances
// share) are written as the layout spells them, in runs among the values
// written the general way, and come back with their kinds through both
// restores.
TEST_F(RollbackStateTest, NumbersBoolsStringsAndASharedStructAmongThemComeBackAsWritten)
{
    struct Case {
        const char* name;
        RValue (*make)();
    };
    const auto owned = [](size_t length) {
        RValue v;
        MakeStringValue(&v, std::string(length, char('a' + length % 26)).c_str());
        return v;
    };
    // Texts that outlive the values (a string not owned keeps a pointer).
    static const std::string kConst[] = {"abc", "abcdefgh", "abcdefghijkl", "abcdefghijklmnop",
                                         "abcdefghijklmnopq"};
    const auto notOwned = [](size_t k) {
        RValue v;
        MakeConstStringValue(&v, kConst[k].c_str());
        return v;
    };
    const auto boolean = [](double v) {
        RValue b;
        b.val = v;
        b.flags = 0;
        b.kind = VALUE_BOOL;
        return b;
    };
    std::vector<std::pair<std::string, RValue>> values;
    for (const size_t length : {0, 3, 4, 7, 8, 9, 15, 16, 17, 23, 24, 40})
        values.push_back({"owned " + std::to_string(length), owned(length)});
    for (size_t k = 0; k < std::size(kConst); ++k)
        values.push_back({"not owned " + std::to_string(kConst[k].size()), notOwned(k)});
    values.push_back({"true", boolean(1)});
    values.push_back({"false", boolean(0)});
    RValue real;
    SetReal(&real, -2.5);
    values.push_back({"number", real});
    RValue noText;
    noText.pRefString = nullptr;
    noText.flags = 0;
    noText.kind = VALUE_STRING;
    values.push_back({"no text", noText});

    RValue shared = NewStruct();
    SetNumber(shared.pObj, "c", 0.5);
    std::vector<CInstance*> movers{Mover(), NewMover(1, 0), NewMover(2, 0)};
    // The names made in this order, so that by id the struct is the first
    // of the first mover's variables, amid the second's and the last of the
    // third's.
    const auto name = [](size_t k) { return "run" + std::to_string(k); };
    const char* const structNames[] = {"run_first", "run_amid", "run_last"};
    Id(structNames[0]);
    for (size_t k = 0; k < values.size(); ++k) {
        if (k == values.size() / 2)
            Id(structNames[1]);
        Id(name(k).c_str());
    }
    Id(structNames[2]);
    const auto hold = [&](bool saved) {
        for (size_t m = 0; m < movers.size(); ++m) {
            Set(movers[m], structNames[m], shared);
            for (size_t k = 0; k < values.size(); ++k) {
                if (saved)
                    Set(movers[m], name(k).c_str(), values[k].second);
                else
                    SetNumber(movers[m], name(k).c_str(), -1);
            }
        }
    };
    hold(true);
    RollbackBytes b;
    WorldDump dump;
    ASSERT_TRUE(Rollback_SerializeInstances(b, dump.ids));
    ExpectTheIndependentReaderSeesTheWorld(b, dump);

    Sealed sealed;
    SaveSealed(sealed);
    ASSERT_TRUE(sealed.seal.Valid());
    const std::vector<uint8_t> copy = sealed.Bytes();
    for (const bool useSeal : {false, true}) {
        SCOPED_TRACE(useSeal ? "sealed" : "checked");
        hold(false);
        const uint8_t* bytes = useSeal ? sealed.block : copy.data();
        EXPECT_EQ(RestoreFrom(bytes, copy.size(), sealed.ids, useSeal ? &sealed.seal : nullptr), "");
        for (CInstance* mover : movers)
            for (size_t k = 0; k < values.size(); ++k) {
                SCOPED_TRACE(values[k].first);
                const RValue* v = Get(mover, name(k).c_str());
                const RValue& want = values[k].second;
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(ValueKind(*v), ValueKind(want));
                if (ValueKind(want) == VALUE_STRING)
                    EXPECT_EQ(StringBytes(v), StringBytes(&want));
                else
                    EXPECT_EQ(v->val, want.val);
            }
        EXPECT_EQ(Save().bytes, copy);
    }
    for (auto& [name, v] : values)
        ReleaseValue(&v);
    ReleaseValue(&shared);
}

} // namespace
