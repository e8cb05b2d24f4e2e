/*
 * Serializes the game's code entries, objects, scripts, variable names, rooms and timelines into
 * one debugger reply, and separately sends the companion debug image. Debug_WriteGameData writes a
 * tag, a format version and an OS type, then each section behind its own 32-bit tag in a fixed
 * order that a reader must follow. Lists whose length is known only after filtering get a count
 * placeholder, which PatchCount fills in afterwards. Code is identified by its code index and
 * bytecode address, with kNone standing for absent code. Writing the names section also records
 * g_DebugNamesLimit.
 */
#include "net/Debug_GameData.h"

#include "foundation/Support_Console.h"
#include "net/Debug_NetworkInterface.h"
#include "net/Debug_Reply.h"
#include "sequence/TimeLine.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"

#include <cstring>

using namespace debug_reply;

// This is the end of the user variable ids covered by the last names section sent. It starts at
// VARIABLE_USER_BASE, meaning none were sent, and WriteNames raises it.
int32_t g_DebugNamesLimit = VARIABLE_USER_BASE;

namespace {

// Each section tag is written as is, ahead of its section, and the reader matches sections by
// these tags.
constexpr uint32_t kVersionTag = 0x5645525Fu;
constexpr uint32_t kVersion = 17;
constexpr uint32_t kCodeTag = 0x434F4445u;
constexpr uint32_t kObjectTag = 0x4F424A5Fu;
constexpr uint32_t kScriptTag = 0x53435254u;
constexpr uint32_t kNamesTag = 0x46554E43u;
constexpr uint32_t kRoomTag = 0x43434F44u;
constexpr uint32_t kTimelineTag = 0x544D4C4Eu;
constexpr uint32_t kLinuxOsType = 6;
// Marks absent code or an absent creation code in place of an index.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Returns null when either the entry or its code block is missing. Callers treat null as "no
// code".
const uint8_t* Bytecode(const CCode* code)
{
    return code != nullptr && code->m_pCode != nullptr ? code->m_pCode->m_pCode : nullptr;
}

// {u32 code index, u64 bytecode address} of a code entry (index -1 when none).
void PutCodeAddress(IBuffer* reply, const CCode* code)
{
    // The index is written whenever the entry exists, even without bytecode. PutAddress is then
    // handed null.
    PutU32(reply, code != nullptr ? uint32_t(code->m_index) : kNone);
    PutAddress(reply, Bytecode(code));
}

// Walks the whole g_pFirstCode chain, whose length is known only at the end, hence the
// placeholder. It returns the count for the console line.
int32_t WriteCodeBuffers(IBuffer* reply)
{
    const int32_t at = PutCountPlaceholder(reply);
    int32_t listed = 0;
    for (const CCode* code = g_pFirstCode; code != nullptr; code = code->m_pNext) {
        PutU32(reply, uint32_t(code->m_index));
        PutString(reply, code->m_pName);
        ++listed;
    }
    PatchCount(reply, at, uint32_t(listed));
    return listed;
}

// Objects in object-index order, each with fifteen event-type lists.
void WriteObjects(IBuffer* reply)
{
    // Null object slots are skipped, so the patched count can be below Object_Count.
    const int32_t at = PutCountPlaceholder(reply);
    uint32_t listed = 0;
    for (int32_t i = 0, n = Object_Count(); i < n; ++i) {
        CGameObject* object = Object_Get(i);
        if (object == nullptr)
            continue;
        // Negative fields, such as a missing sprite or parent, travel as their uint32_t cast; -1
        // becomes 0xFFFFFFFF.
        PutU32(reply, uint32_t(object->m_index));
        PutU32(reply, object->m_flags);
        PutU32(reply, uint32_t(object->m_spriteIndex));
        PutU32(reply, uint32_t(object->m_maskIndex));
        PutU32(reply, uint32_t(object->m_depth));
        PutU32(reply, uint32_t(object->m_parentIndex));
        PutString(reply, object->m_pName);
        // The event map is walked once per event type, so each list holds only that type's
        // subtypes. Entries with a null value are left out of the count.
        for (int32_t type = 0; type < EVENT_TYPE_COUNT; ++type) {
            const int32_t countAt = PutCountPlaceholder(reply);
            uint32_t events = 0;
            if (object->m_pEvents != nullptr)
                for (auto& entry : *object->m_pEvents) {
                    if (EventKey_Type(entry.key) != type || entry.value == nullptr)
                        continue;
                    const CCode* code = entry.value->m_code;
                    PutU32(reply, uint32_t(EventKey_Subtype(entry.key)));
                    PutCodeAddress(reply, code);
                    PutString(reply, code != nullptr ? code->m_pName : nullptr);
                    ++events;
                }
            PatchCount(reply, countAt, events);
        }
        ++listed;
    }
    PatchCount(reply, at, listed);
}

void WriteScripts(IBuffer* reply)
{
    const int32_t scripts = Script_Count();
    const int32_t at = PutCountPlaceholder(reply);
    // Every index gets an entry, even a missing script, which writes kNone and a null name.
    for (int32_t i = 0; i < scripts; ++i) {
        const CScript* script = GetScript(i);
        const CCode* code = script != nullptr ? script->GetCode() : nullptr;
        const uint8_t* start = Bytecode(code);
        if (start == nullptr) {
            PutU32(reply, kNone);
        } else {
            // The top bit of the index is masked off, so 0x80000005 goes out as 5. The two
            // addresses bracket the bytecode: start, and start plus m_size.
            PutU32(reply, uint32_t(code->m_index) & 0x7FFFFFFFu);
            PutAddress(reply, start);
            PutAddress(reply, start + code->m_pCode->m_size);
        }
        PutString(reply, script != nullptr ? script->m_pName : nullptr);
    }
    PatchCount(reply, at, uint32_t(scripts < 0 ? 0 : scripts));
}

void WriteNames(IBuffer* reply)
{
    // The built-in names count is fixed, so it is written directly. The names follow in table
    // order.
    PutU32(reply, uint32_t(g_BuiltinCount));
    for (int32_t i = 0; i < g_BuiltinCount; ++i)
        PutString(reply, g_pBuiltins[i].name);
    const int32_t slots = Variable_UserNameCount();
    const int32_t at = PutCountPlaceholder(reply);
    uint32_t listed = 0;
    // User slots without a name are skipped, so each entry carries its id. With three slots and
    // slot 1 empty, ids BASE and BASE+2 are sent and the count is 2.
    for (int32_t i = 0; i < slots; ++i) {
        const char* name = Variable_GetName(VARIABLE_USER_BASE + i);
        if (name == nullptr)
            continue;
        PutU32(reply, uint32_t(VARIABLE_USER_BASE + i));
        PutString(reply, name);
        ++listed;
    }
    PatchCount(reply, at, listed);
    g_DebugNamesLimit = VARIABLE_USER_BASE + slots;
}

// The companion's instance names: 0-ended texts one after another, taken in
// turn across all rooms; null when the table is missing or used up.
struct InstanceNames {
    // at is the read cursor, left holds the bytes remaining after it, and count holds the names
    // not yet taken.
    const uint8_t* at = nullptr;
    size_t left = 0;
    uint32_t count = 0;

    InstanceNames()
    {
        if (g_DebugGameHooks.instanceNames != nullptr)
            at = g_DebugGameHooks.instanceNames(&count, &left);
        // When the hook is missing or returns null, count becomes 0 and every Next returns null.
        if (at == nullptr)
            count = 0;
    }
    const char* Next()
    {
        if (count == 0 || left == 0)
            return nullptr;
        // A text with no 0 inside the remaining bytes ends the table. n includes the terminator,
        // so "ab\0" advances the cursor by 3.
        const void* end = memchr(at, 0, left);
        if (end == nullptr) {
            count = 0;
            return nullptr;
        }
        const char* text = reinterpret_cast<const char*>(at);
        const size_t n = size_t(static_cast<const uint8_t*>(end) - at) + 1;
        at += n;
        left -= n;
        --count;
        return text;
    }
};

void WriteRooms(IBuffer* reply)
{
    const int32_t rooms = Room_Count();
    // A single reader serves all rooms. Names are taken in room order, then record order, and only
    // for records that are listed.
    InstanceNames names;
    PutU32(reply, uint32_t(rooms < 0 ? 0 : rooms));
    for (int32_t i = 0; i < rooms; ++i) {
        CRoom* room = Room_Find(i);
        PutString(reply, room != nullptr ? room->m_pName : nullptr);
        const CCode* creation = room != nullptr ? room->m_pCreationCode : nullptr;
        // Without bytecode only kNone is written, not the address, so the reader must check the
        // first u32.
        if (Bytecode(creation) != nullptr)
            PutCodeAddress(reply, creation);
        else
            PutU32(reply, kNone);
        const int32_t at = PutCountPlaceholder(reply);
        uint32_t listed = 0;
        if (room != nullptr)
            for (int32_t k = 0; k < room->m_instanceRecords.count; ++k) {
                const uint8_t* r = room->m_instanceRecords.records[k];
                if (r == nullptr)
                    continue;
                // Since load the record holds the index of its code entry.
                const int32_t id = RoomRecord_I32(r, 12);
                // The record's code index becomes an entry through GetCodeEntry. Records with a
                // negative id or no bytecode are skipped and consume no name.
                const CCode* code = GetCodeEntry(RoomRecord_I32(r, 16));
                if (id < 0 || Bytecode(code) == nullptr)
                    continue;
                PutCodeAddress(reply, code);
                PutString(reply, names.Next());
                PutU32(reply, uint32_t(id));
                ++listed;
            }
        PatchCount(reply, at, listed);
    }
}

void WriteTimelines(IBuffer* reply)
{
    const int32_t timelines = TimeLine_Count();
    // Every index gets an entry. A missing timeline sends a null name and zero moments.
    PutU32(reply, uint32_t(timelines < 0 ? 0 : timelines));
    for (int32_t i = 0; i < timelines; ++i) {
        CTimeLine* timeline = GetTimeline(i);
        PutString(reply, timeline != nullptr ? TimeLine_GetName(i) : nullptr);
        const int32_t moments = timeline != nullptr ? timeline->GetMomentCount() : 0;
        PutU32(reply, uint32_t(moments));
        for (int32_t m = 0; m < moments; ++m) {
            const uintptr_t action = timeline->GetMomentEvent(m);
            const CCode* code = nullptr;
            // For a script moment the script index is action >> 1, so action 7 gives script 3. A
            // non-zero action otherwise is a CEvent pointer, and zero leaves code null.
            if (TimelineMoment_IsScript(action)) {
                const CScript* script = GetScript(int32_t(action >> 1));
                code = script != nullptr ? script->GetCode() : nullptr;
            } else if (action != 0) {
                code = reinterpret_cast<const CEvent*>(action)->m_code;
            }
            PutU32(reply, uint32_t(timeline->GetMomentTime(m)));
            PutCodeAddress(reply, code);
        }
    }
}

} // namespace

void Debug_WriteGameData(IBuffer* reply)
{
    PutU32(reply, kVersionTag);
    PutU32(reply, kVersion);
    PutU32(reply, kLinuxOsType);
    PutU32(reply, kCodeTag);
    const int32_t listed = WriteCodeBuffers(reply);
    // Reports the number of code entries and the reply bytes written so far.
    g_pConsole->Output("%d code buffers added (%d)\n", listed, reply->m_position);
    PutU32(reply, kObjectTag);
    WriteObjects(reply);
    PutU32(reply, kScriptTag);
    WriteScripts(reply);
    PutU32(reply, kNamesTag);
    WriteNames(reply);
    PutU32(reply, kRoomTag);
    WriteRooms(reply);
    PutU32(reply, kTimelineTag);
    WriteTimelines(reply);
}

void Debug_WriteVXDebug(IBuffer* reply)
{
    // Writes the magic and a zero u32, then either the image bytes or a single zero u32 when there
    // is no image.
    PutU32(reply, net_protocol::kDebugMagic);
    PutU32(reply, 0);
    size_t size = 0;
    const uint8_t* image = g_DebugGameHooks.companion != nullptr ? g_DebugGameHooks.companion(&size) : nullptr;
    // A reply's length travels in 32 bits; an image beyond that is not sent.
    if (image != nullptr && size > 0 && size < 0x7FFFFF00u)
        reply->WriteBlock(image, 1, int32_t(size));
    else
        PutU32(reply, 0);
    // Runs last, once every byte of the reply is in place.
    PatchLength(reply);
    g_pConsole->Output("Debug_SendVXDebug: packet size %d\n", reply->m_position);
}
