/*
 * Implements the asynchronous buffer save and load built-ins and their groups. Each save or load
 * call builds an AsyncRecord and pushes it onto the pending list of its kind. With no group open,
 * the record starts a request at once; otherwise the records wait until buffer_async_group_end
 * starts one request for all of them. A request is an entry of the shared request list. Its poll
 * does the file work on the main thread during the asynchronous phase, and its process callback
 * then reports subtype 72 with the id and status. A load raises its buffer's use count, which
 * completion, a refused group or BufferAsync_Reset gives back.
 */
#include "containers/Buffer_Async.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Slots.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

namespace {

enum class Direction { Save, Load };

// One file of a request: newest first.
struct AsyncRecord {
    AsyncRecord* next = nullptr;
    int32_t buffer = -1;        // loads
    std::string name;
    std::string bytes;          // saves: the range when it was requested
    // For saves, size and offset are the clipped range; for loads they are the script's values,
    // passed unchanged to CopyToBuffer.
    int32_t size = 0;
    int32_t offset = 0;
};

void FreeRecords(AsyncRecord* record)
{
    while (record != nullptr) {
        AsyncRecord* next = record->next;
        delete record;
        record = next;
    }
}

// Gives back the use count a load raised, with the lines of the anomalies.
void ReleaseUse(int32_t handle)
{
    // capacity bounds the valid handles. A handle outside it, or an empty slot, only prints a
    // console line.
    int32_t highest = 0, capacity = 0;
    CountBuffers(&highest, &capacity);
    if (handle < 0 || handle >= capacity) {
        g_pConsole->Output("Attempting to dec buffer ref count on buffer with invalid index %d\n", handle);
        return;
    }
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr) {
        g_pConsole->Output("Attempting to dec buffer ref count on buffer that doesn't exist index: %d\n", handle);
        return;
    }
    // The count is lowered even when it goes negative; only a line is printed.
    if (--b->m_useCount < 0)
        g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
}

void ReleaseLoadUses(const AsyncRecord* record)
{
    for (; record != nullptr; record = record->next)
        ReleaseUse(record->buffer);
}

// Set by buffer_async_group_option. accountIndex goes back to -1 when a group ends, and the other
// options stay.
struct GroupOptions {
    std::string subtitle, slotTitle;
    bool showDialog = false, noSpaceDialog = false, retryWhenNoSpace = false;
    int32_t padIndex = 0, slotSize = 0, outOfSpaceMessage = 0, accountIndex = -1, createBackup = 0;
};

// At most one list holds records at a time: outside a group each record starts at once, and inside
// one RequestBuffer refuses the other kind.
struct PendingState {
    AsyncRecord* saves = nullptr;
    AsyncRecord* loads = nullptr;
    bool groupOpen = false;
    std::string group;
    GroupOptions options;
};
PendingState g_pending;

class AsyncSaveLoadRequest : public HTTP_REQ_CONTEXT {
public:
    // Complete is the process callback and no clean-up is set. The destructor frees the records
    // when the phase deletes the entry.
    AsyncSaveLoadRequest(Direction direction, AsyncRecord* records, const std::string& group, bool grouped)
        : HTTP_REQ_CONTEXT("", 0, Complete, nullptr, nullptr, false),
          m_records(records),
          m_group(group),
          m_direction(direction),
          m_grouped(grouped)
    {
        // The file work is hooked as poll, so it runs in the phase before the entry counts as
        // complete.
        poll = Process;
    }
    ~AsyncSaveLoadRequest() override { FreeRecords(m_records); }

private:
    static std::string PathOf(const std::string& group, const std::string& name)
    {
        return group.empty() ? name : group + "/" + name;
    }

    // The file work, once, on the main thread in the asynchronous phase.
    static void Process(HTTP_REQ_CONTEXT* entry)
    {
        auto* self = static_cast<AsyncSaveLoadRequest*>(entry);
        // The state guard keeps the work to a single run even if poll is called again.
        if (self->state == RequestState_Complete)
            return;
        for (AsyncRecord* r = self->m_records; r != nullptr; r = r->next) {
            if (self->m_direction == Direction::Save)
                self->Save(*r);
            else
                self->Load(*r);
        }
        self->state = RequestState_Complete;
    }

    void Save(const AsyncRecord& r)
    {
        // A failed write sets the whole request's status to 0; the later records are still
        // written.
        if (!SaveArea_WriteFile(PathOf(m_group, r.name).c_str(), r.bytes.data(), int64_t(r.bytes.size())))
            m_status = 0;
    }

    // Save area first, then the bundle; null when neither has the file or
    // the save area's copy cannot be read.
    static uint8_t* ReadFrom(const std::string& name, int64_t* size, bool* found)
    {
        *found = true;
        if (SaveArea_FileExists(name.c_str()))
            return SaveArea_ReadFile(name.c_str(), size);
        if (Bundle_FileExists(name.c_str()))
            return Bundle_ReadFile(name.c_str(), size);
        *found = false;
        return nullptr;
    }

    void Load(const AsyncRecord& r)
    {
        int64_t size = 0;
        bool found = false;
        // The group path is tried first, and the bare name only when neither area has it; for
        // example, a missing "default/a.sav" falls back to "a.sav". A file that is found but
        // cannot be read is not retried.
        uint8_t* bytes = ReadFrom(PathOf(m_group, r.name), &size, &found);
        if (!found)
            bytes = ReadFrom(r.name, &size, &found);
        if (bytes == nullptr) {
            m_status = 0;
            return;
        }
        // A buffer deleted in the meantime is skipped without changing the status. The size is
        // capped at INT32_MAX for the 32-bit copy.
        if (IBuffer* b = GetBuffer(r.buffer))
            CopyToBuffer(b, bytes, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)), 0, r.size, r.offset,
                         true, false, false);
        KILN_FREE(bytes);
    }

    static int32_t Complete(HTTP_REQ_CONTEXT* entry, void*, int32_t* map)
    {
        auto* self = static_cast<AsyncSaveLoadRequest*>(entry);
        // Loads give back their use counts here, once the copies are done.
        if (self->m_direction == Direction::Load)
            ReleaseLoadUses(self->m_records);
        const char* keys[] = {"id", "status", "error"};
        const double reals[] = {double(self->id), double(self->m_status), 0.0};
        const char* strings[] = {nullptr, nullptr, nullptr};
        *map = DsMap_CreateFromPairs(3, keys, reals, strings);
        // 72 is the subtype of the raised other event. The status is 1 unless some file failed.
        return 72;
    }

    AsyncRecord* m_records;
    std::string m_group;
    Direction m_direction;
    bool m_grouped;
    int32_t m_status = 1;
};

// Starts one request for the records (which it then owns); -1 when a load
// group mixes bundle files with others.
int32_t StartAsyncSaveLoad(Direction direction, AsyncRecord* records, const std::string& group, bool grouped)
{
    // The pending lists are cleared first: from here the records belong to the request, or are
    // freed below when refused.
    g_pending.saves = g_pending.loads = nullptr;
    // Only load groups of two or more records are checked. Three files with one in the bundle are
    // refused; none or all three in the bundle pass.
    if (direction == Direction::Load && records != nullptr && records->next != nullptr) {
        int32_t files = 0, bundled = 0;
        for (const AsyncRecord* r = records; r != nullptr; r = r->next) {
            g_pConsole->Output("LOAD: checking file %s\n", r->name.c_str());
            ++files;
            if (Bundle_FileExists(r->name.c_str()))
                ++bundled;
        }
        g_pConsole->Output("LOAD: numFiles %d, numBundleFiles %d\n", files, bundled);
        if (bundled != 0 && bundled != files) {
            // The refused records give their buffers back, so they stay deletable.
            ReleaseLoadUses(records);
            FreeRecords(records);
            RaiseRuntimeError("Do not mix buffer loads from bundle and savedata in one group.");
            return -1;
        }
    }
    MutexLock lock(HttpMutex_Get());
    // The entry is made under the list lock, like posted events, and its id becomes the script's
    // result.
    return (new AsyncSaveLoadRequest(direction, records, group, grouped))->id;
}

void Queue(Direction direction, AsyncRecord* record, RValue& result)
{
    AsyncRecord*& list = direction == Direction::Save ? g_pending.saves : g_pending.loads;
    record->next = list;
    list = record;
    // Inside a group the result stays -1; the id comes from buffer_async_group_end.
    SetResultReal(result, -1.0);
    if (!g_pending.groupOpen)
        SetResultReal(result, StartAsyncSaveLoad(direction, list, "default", false));
}

// The buffer a save or a load names, once the open group holds no request
// of the other kind; null after the error.
IBuffer* RequestBuffer(RValue& result, RValue* args, Direction direction)
{
    SetResultReal(result, -1.0);
    // A group holds one kind only, so a save while loads are pending, or a load while saves are
    // pending, is refused.
    if ((direction == Direction::Save ? g_pending.loads : g_pending.saves) != nullptr) {
        RaiseRuntimeError("mixing async save and loads in the same group");
        return nullptr;
    }
    const int32_t handle = GetArgInt32(args, 0);
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr)
        RaiseRuntimeError("Illegal Buffer Index %d", handle);
    return b;
}

} // namespace

void buffer_save_async(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = RequestBuffer(result, args, Direction::Save);
    if (b == nullptr)
        return;
    // Every argument is read before the record exists (a bad one raises).
    const char* name = GetArgString(args, 1);
    // The range is clipped to the buffer: a save never reads outside it.
    const int64_t offset = std::clamp<int64_t>(GetArgCount(args, 2), 0, b->m_size);
    const int64_t size = std::clamp<int64_t>(GetArgCount(args, 3), 0, b->m_size - offset);
    auto* record = new AsyncRecord();
    record->name = name;
    record->offset = static_cast<int32_t>(offset);
    record->size = static_cast<int32_t>(size);
    // The bytes are copied now, so writes to the buffer after this call do not change what is
    // saved.
    record->bytes.assign(reinterpret_cast<const char*>(b->m_pData) + offset, static_cast<size_t>(size));
    Queue(Direction::Save, record, result);
}

void buffer_load_async(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = RequestBuffer(result, args, Direction::Load);
    if (b == nullptr)
        return;
    const char* name = GetArgString(args, 1);
    // Unlike saves, offset and size are kept as given and handed to CopyToBuffer at load time.
    const int32_t offset = GetArgInt32(args, 2);
    const int32_t size = GetArgInt32(args, 3);
    auto* record = new AsyncRecord();
    record->buffer = GetArgInt32(args, 0);
    record->name = name;
    record->offset = offset;
    record->size = size;
    // The raised use count is given back when the request completes, when its group is refused, or
    // on reset.
    ++b->m_useCount;
    Queue(Direction::Load, record, result);
}

void buffer_async_group_begin(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (g_pending.groupOpen) {
        RaiseRuntimeError("only one buffer group at a time");
        return;
    }
    const char* name = GetArgString(args, 0);
    // The name becomes a directory in "group/name", which is why whitespace and slashes are
    // refused.
    if (strpbrk(name, " \t\r\n\\/") != nullptr) {
        RaiseRuntimeError("Group name should not contain whitespace or slash characters.");
        return;
    }
    g_pending.group = name;
    g_pending.groupOpen = true;
}

void buffer_async_group_end(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, -1.0);
    if (!g_pending.groupOpen) {
        RaiseRuntimeError("no matching buffer_group_begin");
        return;
    }
    // Loads take precedence when any are pending; RequestBuffer keeps the saves list empty in that
    // case.
    const Direction direction = g_pending.loads != nullptr ? Direction::Load : Direction::Save;
    AsyncRecord* records = direction == Direction::Load ? g_pending.loads : g_pending.saves;
    if (records == nullptr) {
        RaiseRuntimeError("no content in group to save");
        return;
    }
    // Copied because the pending name is cleared before the request starts.
    const std::string group = g_pending.group;
    g_pending.options.accountIndex = -1;
    g_pending.groupOpen = false;
    g_pending.group.clear();
    SetResultReal(result, StartAsyncSaveLoad(direction, records, group, true));
}

void buffer_async_group_option(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Only subtitle, slottitle and showdialog return 1. The other known options store their value
    // and return 0, and unknown ones print a line.
    SetResultReal(result, 0.0);
    const std::string option = GetArgString(args, 0);
    GroupOptions& o = g_pending.options;
    if (option == "subtitle" || option == "slottitle") {
        (option == "subtitle" ? o.subtitle : o.slotTitle) = GetArgString(args, 1);
        SetResultReal(result, 1.0);
    } else if (option == "showdialog") {
        o.showDialog = GetArgBool(args, 1);
        SetResultReal(result, 1.0);
    } else if (option == "temprloc") {
        // No temporary directory here: no path joins the sandbox.
    } else if (option == "savepadindex") {
        o.padIndex = GetArgInt32(args, 1);
    } else if (option == "saveslotsize") {
        o.slotSize = GetArgInt32(args, 1);
    } else if (option == "vita_outofspace_msg") {
        o.outOfSpaceMessage = GetArgInt32(args, 1);
    } else if (option == "accountindex") {
        o.accountIndex = GetArgInt32(args, 1);
    } else if (option == "ps_create_backup") {
        o.createBackup = GetArgInt32(args, 1);
    } else if (option == "ps5_nospace_dialog") {
        o.noSpaceDialog = GetArgReal(args, 1) != 0;
    } else if (option == "ps5_retrysavewhennospace") {
        o.retryWhenNoSpace = GetArgReal(args, 1) != 0;
    } else {
        g_pConsole->Output("unknown option %s passed to F_BUFFER_Async_Group_Option\n", option.c_str());
    }
}

void BufferAsync_Reset()
{
    // Pending saves are only freed, while pending loads first give back their use counts. The
    // assignment below also closes any open group and clears its options.
    FreeRecords(g_pending.saves);
    ReleaseLoadUses(g_pending.loads);
    FreeRecords(g_pending.loads);
    g_pending = PendingState{};
}
