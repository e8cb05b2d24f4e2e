// The debugging built-ins of the Function_Misc family: debug output, the
// timing overlay switch and debugging commands, with the debugger's message
// seam and the resource-count registry the "ResourceCounts" command reads.
#include "library/Function_Game.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "containers/Buffer_Table.h"
#include "containers/DS_Slots.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Trace_Records.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "sequence/TimeLine.h"
#include "sequence/TimeSource.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"
#include "world/Motion_Grid.h"
#include "world/Path_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"
#include "world/World_Step.h"

// Each hook here is tested for null before it is called.
LibraryDebuggerHooks g_LibraryDebuggerHooks;
// Switched on and off by the debug_event commands VMTraceOn and VMTraceOff.
bool g_VMInstructionTrace = false;

// ---- the debugger seam ---------------------------------------------------------------------------

bool Debug_IsConnected()
{
    // Connected only when the hook is present and reports true.
    return g_LibraryDebuggerHooks.connected != nullptr && g_LibraryDebuggerHooks.connected();
}

// Nothing happens without a connection or a message hook; the formatted text is cut at 511 bytes,
// since vsnprintf truncates to the buffer and terminates it.
void Debug_AddMessage(int32_t kind, const char* format, ...)
{
    if (!Debug_IsConnected() || g_LibraryDebuggerHooks.addMessage == nullptr)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A formatting error sends an empty message rather than an undefined buffer.
    if (written < 0)
        text[0] = '\0';
    g_LibraryDebuggerHooks.addMessage(kind, text);
}

// Game-flow messages go to the debugger in games of the newer format whose
// header leaves the debugger on.
void Debug_Notify(const char* what)
{
    // The message is sent only when all four conditions hold: a connection, a notify hook, the
    // newer format, and no debugger-off answer from the shell hook.
    if (Debug_IsConnected() && g_LibraryDebuggerHooks.notify != nullptr && g_WorldLayeredFormat &&
        !(g_LibraryShellHooks.debuggerOff != nullptr && g_LibraryShellHooks.debuggerOff()))
        g_LibraryDebuggerHooks.notify(what);
}

// ---- resource counts ------------------------------------------------------------------------------

namespace {

// Indexed by ResourceTable; a null slot means no counter has been registered for that table.
ResourceCountFunction g_counters[RESOURCE_TABLE_COUNT] = {};

// The slot tables' counting form: count answered, highest and size written.
template <int32_t (*Count)(int32_t*, int32_t*)>
ResourceCount FromSlots()
{
    // Count returns the live count and writes the highest index and the allocated size through its
    // two pointers.
    ResourceCount c;
    c.count = Count(&c.maxIndex, &c.allocated);
    return c;
}

template <int32_t (*Count)()>
ResourceCount FromCount()
{
    // Only the count is filled from Count.
    ResourceCount c;
    c.count = Count();
    return c;
}

} // namespace

// Tables outside the enum's range are ignored; registering the same table again replaces the
// earlier counter.
void ResourceCounts_Register(ResourceTable table, ResourceCountFunction function)
{
    if (table >= 0 && table < RESOURCE_TABLE_COUNT)
        g_counters[table] = function;
}

ResourceCount ResourceCounts_Get(ResourceTable table)
{
    // Out-of-range or unregistered tables give the fixed default {0, -1, 0} without calling
    // anything.
    if (table < 0 || table >= RESOURCE_TABLE_COUNT || g_counters[table] == nullptr)
        return ResourceCount{0, -1, 0};
    return g_counters[table]();
}

// Registers only the tables counted through this layer's headers; a table not listed here, such as
// surfaces or sprites, reads the default unless it is registered through ResourceCounts_Register.
void ResourceCounts_RegisterBuilt()
{
    ResourceCounts_Register(RESOURCE_DS_LIST, FromSlots<DsListCount>);
    ResourceCounts_Register(RESOURCE_DS_MAP, FromSlots<DsMapCount>);
    ResourceCounts_Register(RESOURCE_DS_QUEUE, FromSlots<DsQueueCount>);
    ResourceCounts_Register(RESOURCE_DS_GRID, FromSlots<DsGridCount>);
    ResourceCounts_Register(RESOURCE_DS_PRIORITY, FromSlots<DsPriorityCount>);
    ResourceCounts_Register(RESOURCE_DS_STACK, FromSlots<DsStackCount>);
    ResourceCounts_Register(RESOURCE_MP_GRID, FromSlots<Motion_GridStats>);
    ResourceCounts_Register(RESOURCE_BUFFER, FromSlots<CountBuffers>);
    ResourceCounts_Register(RESOURCE_TIME_SOURCE, FromCount<TimeSource_Count>);
    ResourceCounts_Register(RESOURCE_PATH, FromCount<Path_CountLoaded>);
    ResourceCounts_Register(RESOURCE_ROOM, FromCount<Room_CountExisting>);
    ResourceCounts_Register(RESOURCE_TIMELINE, FromCount<TimeLine_CountLive>);
}

namespace {

// ---- debug output -----------------------------------------------------------------------------------

// Status messages reach the debugger in games of the newer format whose
// header leaves the debugger on.
bool DebuggerMessagesWanted()
{
    // The same game-format and shell test as Debug_Notify; the connection is checked later by
    // Debug_AddMessage.
    return g_WorldLayeredFormat &&
           !(g_LibraryShellHooks.debuggerOff != nullptr && g_LibraryShellHooks.debuggerOff());
}

constexpr size_t kConsolePiece = 1023;

// The console formats each call into a text of its own size, so a long text
// goes out in pieces; only the last carries the line break.
void PrintLong(const char* text)
{
    // Example: 2500 bytes go out as 1023, 1023, then the last 454 with the line break; text of up
    // to 1024 bytes goes out in one call, since the loop runs only above 1024.
    size_t left = strlen(text);
    if (left > kConsolePiece + 1) {
        while (left > kConsolePiece) {
            // %.*s prints exactly kConsolePiece bytes without needing a terminator inside the
            // text.
            g_pConsole->Output("%.*s", static_cast<int>(kConsolePiece), text);
            text += kConsolePiece;
            left -= kConsolePiece;
        }
    }
    g_pConsole->Output("%s\n", text);
}

// A string argument is printed directly, a null text as empty; any other value is converted into a
// heap buffer of 64 bytes that ValueToString can grow through owned and capacity.
void F_ShowDebugMessage(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const RValue& v = args[0];
    char* owned = nullptr;
    const char* text;
    if ((v.kind & KIND_MASK) == VALUE_STRING) {
        text = ValueStringText(v);
        if (text == nullptr)
            text = "";
    } else {
        int32_t capacity = 64;
        owned = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(capacity), false));
        owned[0] = '\0';
        char* cursor = owned;
        try {
            ValueToString(&cursor, &owned, &capacity, v);
        } catch (...) {
            // owned is passed by address, so it names whatever buffer ValueToString left; it is
            // freed before the exception continues.
            KILN_FREE(owned);
            throw;
        }
        text = owned;
    }
    PrintLong(text);
    // The same text also goes to the debugger when its messages are wanted.
    if (DebuggerMessagesWanted())
        Debug_AddMessage(1, "%s", text);
    if (owned != nullptr)
        KILN_FREE(owned);
}

// Bit 1 of the shell's overlay flags; setting or clearing it leaves every other bit unchanged.
constexpr uint32_t kOverlayTimingBars = 2;

void F_ShowDebugOverlay(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    uint32_t* flags = g_LibraryShellHooks.overlayFlags;
    // Without the shell's flag word the call does nothing.
    if (flags == nullptr)
        return;
    if (GetArgBool(args, 0))
        *flags |= kOverlayTimingBars;
    else
        *flags &= ~kOverlayTimingBars;
}

// ---- debug_event ------------------------------------------------------------------------------------

constexpr int32_t kMemberAttributes = 7;

// One row of the ResourceCounts command: its table, member-name prefix, whether all three figures
// are added, and its console line.
struct CountMember {
    ResourceTable table;
    const char* name;  // "list" gives "listCount", "listMaxIndex", "listArrayAllocatedSize"
    bool whole;        // all three members, else only the count
    const char* line;  // the console line, or null
};

// Row order sets both the order of the struct's members and the order of the console lines.
const CountMember kCountMembers[] = {
    {RESOURCE_DS_LIST, "list", true, "DS Lists: %d\n"},
    {RESOURCE_DS_MAP, "map", true, "DS Maps: %d\n"},
    {RESOURCE_DS_QUEUE, "queue", true, "DS Queues: %d\n"},
    {RESOURCE_DS_GRID, "grid", true, "DS Grids: %d\n"},
    {RESOURCE_DS_PRIORITY, "priority", true, "DS Priority: %d\n"},
    {RESOURCE_DS_STACK, "stack", true, "DS Stacks: %d\n"},
    {RESOURCE_MP_GRID, "mpGrid", true, "MP Grids: %d\n"},
    {RESOURCE_BUFFER, "buffer", true, "Buffers: %d\n"},
    {RESOURCE_SURFACE, "surface", false, "Surfaces: %d\n"},
    {RESOURCE_AUDIO_EMITTER, "audioEmitter", true, "Audio Emitters: %d\n"},
    {RESOURCE_PART_SYSTEM, "partSystem", true, "Particle Systems: %d\n"},
    {RESOURCE_PART_EMITTER, "partEmitter", false, "Particle Emitters: %d\n"},
    {RESOURCE_PART_TYPE, "partType", true, "Particle Types: %d\n"},
    {RESOURCE_TIME_SOURCE, "timeSource", false, "Time Sources: %d\n"},
    {RESOURCE_SPRITE, "sprite", false, "Sprites: %d\n"},
    {RESOURCE_PATH, "path", false, "Paths: %d\n"},
    {RESOURCE_FONT, "font", false, "Fonts: %d\n"},
    {RESOURCE_ROOM, "room", false, "Rooms: %d\n"},
    {RESOURCE_TIMELINE, "timeline", false, "Timelines: %d\n"},
};

void AddNumber(VXObjectBase* object, const char* prefix, const char* suffix, int32_t value)
{
    char name[64];
    // Names longer than 63 bytes are truncated by snprintf; "list" with "Count" gives "listCount".
    snprintf(name, sizeof name, "%s%s", prefix, suffix);
    object->AddReal(name, value, kMemberAttributes);
}

void ResourceCounts(VXObjectBase* object, bool quiet)
{
    // Only entries whose tables appear in kCountMembers are written, and the console loop reads
    // only those same entries.
    ResourceCount counts[RESOURCE_TABLE_COUNT];
    for (const CountMember& m : kCountMembers) {
        const ResourceCount c = ResourceCounts_Get(m.table);
        counts[m.table] = c;
        AddNumber(object, m.name, "Count", c.count);
        if (m.whole) {
            AddNumber(object, m.name, "MaxIndex", c.maxIndex);
            AddNumber(object, m.name, "ArrayAllocatedSize", c.allocated);
        }
    }
    // instanceCount is added, and its console line printed, only when a current room exists.
    const CRoom* room = Room_Current();
    if (room != nullptr)
        object->AddReal("instanceCount", room->m_activeCount, kMemberAttributes);
    // quiet still fills the struct but prints nothing to the console.
    if (quiet)
        return;
    g_pConsole->Output("Resource Counts\n");
    for (const CountMember& m : kCountMembers)
        g_pConsole->Output(m.line, counts[m.table].count);
    if (room != nullptr)
        g_pConsole->Output("Instances: %d\n", room->m_activeCount);
}

void AddMemoryFigure(void* user, const char* key, int64_t value)
{
    // The callback MemoryManager_DumpMemory calls for each figure; user is the struct that
    // F_DebugEvent passed along.
    static_cast<VXObjectBase*>(user)->AddInt64(key, value, kMemberAttributes);
}

// Whether the command begins with the first length bytes of word.
bool Begins(const char* command, const char* word, size_t length)
{
    // A prefix test, so "VMTraceOnNow" also matches "VMTraceOn". With a length, only that many
    // bytes are compared: "DumpMemory" with 6 compares "DumpMe", and "MultithreadGCOff" with 15
    // compares "MultithreadGCOf".
    return strncmp(command, word, length) == 0;
}
bool Begins(const char* command, const char* word)
{
    return Begins(command, word, strlen(word));
}

// (command [, quiet]): a new struct with the command's figures, whatever the
// command. The first word the command begins with acts.
void F_DebugEvent(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // A missing argument or a null text becomes "", which matches no command word, so the call
    // still returns an empty struct.
    const char* command = argc >= 1 ? GetArgString(args, 0) : nullptr;
    if (command == nullptr)
        command = "";
    // quiet is honoured only when exactly two arguments are passed.
    const bool quiet = argc == 2 && GetArgBool(args, 1);
    Trace_Event("%s", command);

    // The struct is built and stored in result before any command runs, so every command,
    // recognised or not, returns it; the result's old value is released first.
    VXObjectBase* object = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    InitGenericObject(object);
    ReleaseValue(&result);
    result.pObj = object;
    result.flags = 0;
    result.kind = VALUE_OBJECT;

    // The first matching test wins, so order matters; "MultithreadGCOn" is tested before the
    // shortened "MultithreadGCOf".
    if (Begins(command, "DumpMemory", 6)) {
        MemoryManager_DumpMemory(AddMemoryFigure, object, quiet);
    } else if (Begins(command, "CheckGLError") || Begins(command, "CrashNow") || Begins(command, "gg_callback")) {
        // Recognised; nothing to do on this platform.
    } else if (Begins(command, "VMTraceOn")) {
        g_VMInstructionTrace = true;
    } else if (Begins(command, "VMTraceOff")) {
        g_VMInstructionTrace = false;
    } else if (Begins(command, "VMBadRefsIgnore")) {
        g_VMBadRefsIgnore = true;
    } else if (Begins(command, "VMBadRefsCrash")) {
        g_VMBadRefsIgnore = false;
    } else if (Begins(command, "MultithreadGCOn")) {
        GC_SetThreadRequested(true);
    } else if (Begins(command, "MultithreadGCOff", 15)) {
        GC_SetThreadRequested(false);
    } else if (Begins(command, "OutputDebugOn") || Begins(command, "OutputDebugOff") ||
               Begins(command, "BreakOnError")) {
        // Recognised; nothing to do on this platform.
    } else if (Begins(command, "ResourceCounts")) {
        ResourceCounts(object, quiet);
    } else if (Begins(command, "GetUsedMem")) {
        // A fixed -1 stands for used memory.
        object->AddReal("usedMem", -1, kMemberAttributes);
    }
    // Every command, acted on or not, is echoed to the debugger when its messages are wanted.
    if (DebuggerMessagesWanted())
        Debug_AddMessage(1, "%s", command);
}

// An argument count of -1 marks a built-in that takes a variable number of arguments.
const BuiltinEntry kDebug[] = {
    {"show_debug_message", F_ShowDebugMessage, 1},
    {"show_debug_overlay", F_ShowDebugOverlay, 1},
    {"debug_event", F_DebugEvent, -1},
    {"debug_get_callstack", debug_get_callstack, -1},
};

} // namespace

void RegisterMiscDebugBuiltins()
{
    // Enters each entry of kDebug, in table order.
    for (const BuiltinEntry& e : kDebug)
        RegisterBuiltin(e.name, e.function, e.argc);
}
