/*
 * Keeps the game's timelines. Each CTimeLine holds parallel lists of ascending moment times and
 * their actions, where an action is an event pointer made through TimelineEventHooks or a tagged
 * script index. ReadTimelineChunk fills a global table of timeline slots and names from the TMLN
 * chunk, checking every offset against the file image and emptying the table on any failure.
 * Scripts then add, delete, look up and name timelines by slot index. TimeLine_Prepare prepares
 * every live timeline's events, and GetMoment, once installed as the world's hook, hands the
 * stepper a moment's action and time.
 */
#include "sequence/TimeLine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "vm/Code_Main_Entries.h"
#include "world/Event_Main.h"
#include "world/Object_Class.h"
#include "world/World_Seams.h"

namespace {

// A moment's event belongs to no object definition (owner -1); unlike an
// object's events it goes with its timeline, code and all.
void* CreateEvent(const uint8_t* firstAction)
{
    auto* event = new CEvent(-1);
    event->CreateCode(firstAction);
    return event;
}

void DestroyEvent(void* event)
{
    auto* e = static_cast<CEvent*>(event);
    delete e->m_code;
    delete e;
}

// Event preparation always succeeds.
bool PrepareEvent(void*)
{
    return true;
}

// Returns false only for an empty or out-of-range slot. A moment index outside the timeline still
// returns true, with reference and time both 0 from the getters' bounds checks.
bool GetMoment(int32_t timeline, int32_t moment, uintptr_t* reference, int32_t* time)
{
    const CTimeLine* line = GetTimeline(timeline);
    if (line == nullptr)
        return false;
    *reference = line->GetMomentEvent(moment);
    *time = line->GetMomentTime(moment);
    return true;
}

// A slot's name: in the file image, or an owned copy made at run time. The
// slot records which, so freeing never has to ask the memory manager about
// a pointer into the image.
struct TimeLineName {
    const char* text = nullptr;
    bool owned = false;
};

struct TimeLineTable {
    std::vector<CTimeLine*> lines;
    std::vector<TimeLineName> names;
};
TimeLineTable g_TimeLines;

void FreeName(TimeLineName& name)
{
    if (name.owned)
        KILN_FREE(const_cast<char*>(name.text));
    name = TimeLineName{};
}

char g_TimeLineError[256];

// Every failure formats into the same static buffer, so a later failure overwrites the earlier
// message. It returns false so callers can return its result directly.
bool Fail(const char** error, const char* format, unsigned a, unsigned b = 0)
{
    snprintf(g_TimeLineError, sizeof g_TimeLineError, format, a, b);
    *error = g_TimeLineError;
    return false;
}

// Checking offset first keeps imageSize - offset from wrapping, and the 64-bit parameters keep
// offset + 8 and moments * 8 from overflowing 32 bits. For example, imageSize 100, offset 96 and
// length 8 fail because 8 > 4.
bool Fits(size_t imageSize, uint64_t offset, uint64_t length)
{
    return offset <= imageSize && length <= imageSize - offset;
}

// A NUL-terminated text at offset inside the image.
bool TextFits(const uint8_t* image, size_t imageSize, uint32_t offset)
{
    // memchr looks only up to the image's end, so a text whose terminator would lie past the file
    // is rejected.
    return offset < imageSize && memchr(image + offset, 0, imageSize - offset) != nullptr;
}

} // namespace

TimelineEventHooksT TimelineEventHooks{CreateEvent, DestroyEvent, PrepareEvent};

void TimeLine_InstallWorldHooks()
{
    TimelineHooks.getMoment = GetMoment;
}
int32_t g_TimeLinePreparing = -1;

// ---- one timeline ---------------------------------------------------------------------------

CTimeLine::~CTimeLine()
{
    Clear();
}

// A null word or a script tag owns nothing. Only a non-zero, even word is an event and goes to the
// destroy hook.
void CTimeLine::DeleteAction(uintptr_t action)
{
    if (action != 0 && !TimelineMoment_IsScript(action) && TimelineEventHooks.destroy != nullptr)
        TimelineEventHooks.destroy(reinterpret_cast<void*>(action));
}

int32_t CTimeLine::GetMomentTime(int32_t n) const
{
    return n >= 0 && n < GetMomentCount() ? m_times[size_t(n)] : 0;
}

uintptr_t CTimeLine::GetMomentEvent(int32_t n) const
{
    return n >= 0 && n < GetMomentCount() ? m_actions[size_t(n)] : 0;
}

int32_t CTimeLine::FindMoment(int32_t t) const
{
    for (int32_t i = 0; i < GetMomentCount(); ++i) {
        if (m_times[size_t(i)] == t)
            return i;
    }
    return -1;
}

// Returns the first index whose time is at least t, or n when every time is below t. With times
// {10, 20, 30}: t 15 gives 1, t 30 gives 2 and t 31 gives 3.
int32_t CTimeLine::FindMomentAtOrAfter(double t) const
{
    const int32_t n = GetMomentCount();
    if (n == 0)
        return 0;
    if (t > m_times[size_t(n - 1)])
        return n;
    for (int32_t i = 0; i < n; ++i) {
        if (m_times[size_t(i)] >= t)
            return i;
    }
    return n;  // t is NaN
}

// Returns the last index whose time is at most t, or -1 when t precedes every moment. With times
// {10, 20, 30}: t 25 gives 1 and t 5 gives -1.
int32_t CTimeLine::FindMomentAtOrBefore(double t) const
{
    const int32_t n = GetMomentCount();
    if (n == 0 || t < m_times[0])
        return -1;
    for (int32_t i = n - 1; i >= 0; --i) {
        if (m_times[size_t(i)] <= t)
            return i;
    }
    return -1;  // t is NaN
}

// Each event is destroyed before the lists are emptied; the destructor depends on this to free a
// timeline's events.
void CTimeLine::Clear()
{
    for (uintptr_t action : m_actions)
        DeleteAction(action);
    m_actions.clear();
    m_times.clear();
}

// An existing time is left untouched, which keeps times distinct. With times {10, 30} and t 20,
// the scan stops at 10, so at is 1 and the result is {10, 20, 30}. When no time is below t, at
// stays 0.
void CTimeLine::AddMomentScript(int32_t t, int32_t scriptIndex)
{
    if (FindMoment(t) >= 0)
        return;
    // After the last moment whose time is below t, scanning from the back.
    size_t at = 0;
    for (size_t i = m_times.size(); i > 0; --i) {
        if (m_times[i - 1] < t) {
            at = i;
            break;
        }
    }
    m_times.insert(m_times.begin() + std::ptrdiff_t(at), t);
    m_actions.insert(m_actions.begin() + std::ptrdiff_t(at), TimelineMomentScriptTag(scriptIndex));
}

// Only an existing moment changes. Its old action is deleted first so its event is not lost.
void CTimeLine::SetMomentScript(int32_t t, int32_t scriptIndex)
{
    const int32_t i = FindMoment(t);
    if (i < 0)
        return;
    DeleteAction(m_actions[size_t(i)]);
    m_actions[size_t(i)] = TimelineMomentScriptTag(scriptIndex);
}

// t converts to double exactly, so the equality test below finds only the moment at exactly t.
void CTimeLine::DeleteMoment(int32_t t)
{
    const int32_t i = FindMomentAtOrAfter(t);
    if (i >= GetMomentCount() || m_times[size_t(i)] != t)
        return;
    DeleteAction(m_actions[size_t(i)]);
    m_actions.erase(m_actions.begin() + i);
    m_times.erase(m_times.begin() + i);
}

// The order is not checked here, so callers must append in ascending time; the loader enforces
// this.
void CTimeLine::AppendMoment(int32_t t, uintptr_t action)
{
    m_times.push_back(t);
    m_actions.push_back(action);
}

// Stops at the first failure, leaving g_CurrentEventNumber at the failing moment's time.
// TimeLine_Prepare restores the event context afterwards.
bool CTimeLine::Prepare() const
{
    // Error reports during preparation name the moment being prepared.
    g_CurrentEventType = EVENT_TIMELINE;
    for (size_t i = 0; i < m_actions.size(); ++i) {
        const uintptr_t action = m_actions[i];
        g_CurrentEventNumber = m_times[i];
        if (action == 0 || TimelineMoment_IsScript(action) || TimelineEventHooks.prepare == nullptr)
            continue;
        if (!TimelineEventHooks.prepare(reinterpret_cast<void*>(action)))
            return false;
    }
    return true;
}

// ---- the table ------------------------------------------------------------------------------

void TimeLine_Free()
{
    // Deleting a timeline destroys its events through its destructor, and null slots delete as
    // no-ops. FreeName frees only names the table owns.
    for (CTimeLine* line : g_TimeLines.lines)
        delete line;
    for (TimeLineName& name : g_TimeLines.names)
        FreeName(name);
    g_TimeLines.lines.clear();
    g_TimeLines.names.clear();
}

void TimeLine_Init()
{
    TimeLine_Free();
}

bool ReadTimelineChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                       const char** error)
{
    // The payload is a u32 count followed by count u32 offsets. Dividing avoids overflow: a
    // 12-byte payload can hold at most 2 offsets.
    if (size < 4)
        return Fail(error, "The TMLN chunk of %u bytes has no timeline count", unsigned(size));
    const uint32_t count = Bytes_LoadU32(payload);
    if (count > (size - 4) / 4)
        return Fail(error, "The TMLN chunk of %u bytes cannot hold the offsets of %u timelines", unsigned(size),
                    count);

    // The old table is dropped only once the header passes. Every later failure empties the table.
    TimeLine_Free();
    g_TimeLines.lines.assign(count, nullptr);
    g_TimeLines.names.assign(count, TimeLineName{});
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = Bytes_LoadU32(payload + 4 + 4 * size_t(i));
        // A zero offset leaves the slot empty.
        if (offset == 0)
            continue;
        // Each timeline record holds a u32 name offset and a u32 moment count, followed by 8-byte
        // moments, each an i32 time and a u32 event record offset.
        bool ok = Fits(imageSize, offset, 8);
        uint32_t nameOffset = 0;
        uint32_t moments = 0;
        if (ok) {
            nameOffset = Bytes_LoadU32(image + offset);
            moments = Bytes_LoadU32(image + offset + 4);
            ok = Fits(imageSize, uint64_t(offset) + 8, uint64_t(moments) * 8);
        }
        if (!ok) {
            TimeLine_Free();
            return Fail(error, "TMLN: timeline %u (file offset %u) runs past the end of the file", i, offset);
        }
        if (nameOffset != 0 && !TextFits(image, imageSize, nameOffset)) {
            TimeLine_Free();
            return Fail(error, "TMLN: the name of timeline %u (file offset %u) lies outside the file", i,
                        nameOffset);
        }
        // The timeline goes into the table before its moments are read, so a failure's
        // TimeLine_Free also deletes it and any events already appended.
        auto* line = new CTimeLine;
        g_TimeLines.lines[i] = line;
        // The name points into the image and is not owned, so FreeName never frees it.
        g_TimeLines.names[i].text = nameOffset != 0 ? reinterpret_cast<const char*>(image + nameOffset) : nullptr;
        const uint8_t* at = image + offset + 8;
        // Starting below every int32 lets any first time pass the ordering check.
        int64_t previous = INT64_MIN;
        for (uint32_t k = 0; k < moments; ++k, at += 8) {
            const int32_t time = static_cast<int32_t>(Bytes_LoadU32(at));
            const uint32_t record = Bytes_LoadU32(at + 4);
            // The stepper's scans rely on ascending, distinct times.
            if (time <= previous) {
                TimeLine_Free();
                return Fail(error, "TMLN: the moments of timeline %u are not in ascending order (moment %u)", i, k);
            }
            previous = time;
            const uint8_t* firstAction = nullptr;
            if (record != 0) {
                // An object event record: {i32 subtype, u32 action count,
                // u32 action offsets}; the code index is word 8 of the first
                // action's 36 bytes.
                if (!Fits(imageSize, record, 8) ||
                    !Fits(imageSize, uint64_t(record) + 8, uint64_t(Bytes_LoadU32(image + record + 4)) * 4)) {
                    TimeLine_Free();
                    return Fail(error, "TMLN: the event of moment %u of timeline %u lies outside the file", k, i);
                }
                if (Bytes_LoadU32(image + record + 4) > 0) {
                    const uint32_t action = Bytes_LoadU32(image + record + 8);
                    if (!Fits(imageSize, action, 36)) {
                        TimeLine_Free();
                        return Fail(error, "TMLN: the action of moment %u of timeline %u lies outside the file", k,
                                    i);
                    }
                    firstAction = image + action;
                    const uint32_t code = Bytes_LoadU32(firstAction + 32);
                    // The code index is checked only when a code chunk has been loaded.
                    if (g_CodeChunk.file != nullptr && code >= uint32_t(g_CodeChunk.count)) {
                        TimeLine_Free();
                        return Fail(error, "TMLN: moment %u of timeline %u names a code entry beyond the table", k,
                                    i);
                    }
                }
            }
            // A record of 0 still makes an event, with a null firstAction. Without a create hook
            // the action is 0, which DeleteAction and Prepare skip.
            void* event = TimelineEventHooks.create != nullptr ? TimelineEventHooks.create(firstAction) : nullptr;
            line->AppendMoment(time, reinterpret_cast<uintptr_t>(event));
        }
    }
    return true;
}

int32_t TimeLine_Count()
{
    return static_cast<int32_t>(g_TimeLines.lines.size());
}

int32_t TimeLine_CountLive()
{
    // Counts only non-empty slots, so after deletions it is smaller than TimeLine_Count.
    return static_cast<int32_t>(std::count_if(g_TimeLines.lines.begin(), g_TimeLines.lines.end(),
                                              [](const CTimeLine* l) { return l != nullptr; }));
}

CTimeLine* GetTimeline(int32_t index)
{
    if (index < 0 || index >= TimeLine_Count())
        return nullptr;
    return g_TimeLines.lines[size_t(index)];
}

bool TimeLine_Exists(int32_t index)
{
    return GetTimeline(index) != nullptr;
}

const char* TimeLine_GetName(int32_t index)
{
    // Empty, out-of-range and nameless slots all yield "<undefined>".
    if (!TimeLine_Exists(index) || g_TimeLines.names[size_t(index)].text == nullptr)
        return "<undefined>";
    return g_TimeLines.names[size_t(index)].text;
}

int32_t TimeLine_Find(const char* name)
{
    if (name == nullptr)
        return -1;
    for (size_t i = 0; i < g_TimeLines.lines.size(); ++i) {
        // Skips empty and nameless slots and returns the lowest matching index.
        if (g_TimeLines.lines[i] != nullptr && g_TimeLines.names[i].text != nullptr &&
            strcmp(g_TimeLines.names[i].text, name) == 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t TimeLine_Add()
{
    const int32_t index = TimeLine_Count();
    char name[32];
    // The name uses the new slot index, counting empty slots; with 5 slots the name is
    // "__newtimeline5".
    snprintf(name, sizeof name, "__newtimeline%d", index);
    g_TimeLines.names.push_back(TimeLineName{MemoryManager_StrDup(name), true});
    g_TimeLines.lines.push_back(new CTimeLine);
    return index;
}

bool TimeLine_Delete(int32_t index)
{
    if (!TimeLine_Exists(index))
        return false;
    // The slot stays empty: moving later timelines down would make indices
    // held by instances and scripts name another timeline.
    delete g_TimeLines.lines[size_t(index)];
    g_TimeLines.lines[size_t(index)] = nullptr;
    // Resets the name slot, so a later TimeLine_Find cannot match the deleted timeline.
    FreeName(g_TimeLines.names[size_t(index)]);
    return true;
}

bool TimeLine_Prepare()
{
    // The loop overwrites the current event object, type and number, so all three are saved here
    // and restored below. The loop stops at the first timeline that fails, and g_TimeLinePreparing
    // returns to -1 either way.
    const int32_t object = g_CurrentEventObject, type = g_CurrentEventType, number = g_CurrentEventNumber;
    bool ok = true;
    for (size_t i = 0; i < g_TimeLines.lines.size() && ok; ++i) {
        if (g_TimeLines.lines[i] == nullptr)
            continue;
        g_TimeLinePreparing = static_cast<int32_t>(i);
        g_CurrentEventObject = g_TimeLinePreparing;  // the world's current timeline
        ok = g_TimeLines.lines[i]->Prepare();
    }
    g_TimeLinePreparing = -1;
    g_CurrentEventObject = object;
    g_CurrentEventType = type;
    g_CurrentEventNumber = number;
    return ok;
}
