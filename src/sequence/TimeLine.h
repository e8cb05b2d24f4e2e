// Timelines: assets listing moments (step numbers, each with an action), the
// global table of timelines with their names, and the TMLN chunk reader.
//
// A moment's action is either an event (code from the game data file, made
// and deleted through TimelineEventHooks) or a script action, the script
// function index x 2 + 1; the lowest bit tells them apart (events are at even
// addresses).
//
// Invariants:
// - a timeline's times and actions lists always have the same length and the
//   times ascend (no two moments share a time);
// - a slot of the table may be empty; an emptied slot stays empty and keeps
//   naming no timeline, so indices held by instances and scripts never come
//   to name another timeline; TimeLine_Add always appends;
// - names read from the file point into the file image and are never freed;
//   names made at run time are owned copies freed with their slot.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How a moment's event is made, deleted and prepared: the game world's
// CEvent by default (TimeLine.cpp); tests may count or fail preparations.
struct TimelineEventHooksT {
    // A new event for the object event record (already checked to lie in
    // the file: the first action's 36 bytes when it has one, else null).
    void* (*create)(const uint8_t* firstAction) = nullptr;
    void (*destroy)(void* event) = nullptr;
    // Prepares an event's code; false when it cannot be prepared.
    bool (*prepare)(void* event) = nullptr;
};
extern TimelineEventHooksT TimelineEventHooks;

// The action word of a script action.
constexpr uintptr_t TimelineMomentScriptTag(int32_t scriptIndex)
{
    return uintptr_t(uint32_t(scriptIndex)) * 2 + 1;
}
constexpr bool TimelineMoment_IsScript(uintptr_t action)
{
    return (action & 1) != 0;
}

class CTimeLine {
public:
    CTimeLine() = default;
    virtual ~CTimeLine();
    CTimeLine(const CTimeLine&) = delete;
    CTimeLine& operator=(const CTimeLine&) = delete;

    int32_t GetMomentCount() const { return static_cast<int32_t>(m_times.size()); }
    // 0 outside the moments.
    int32_t GetMomentTime(int32_t n) const;
    // The raw action (event pointer or script action); 0 outside.
    uintptr_t GetMomentEvent(int32_t n) const;
    int32_t FindMoment(int32_t t) const;
    int32_t FindMomentAtOrAfter(double t) const;
    int32_t FindMomentAtOrBefore(double t) const;

    void Clear();
    void AddMomentScript(int32_t t, int32_t scriptIndex);
    void SetMomentScript(int32_t t, int32_t scriptIndex);
    // Removes the moment at exactly t with its action.
    void DeleteMoment(int32_t t);
    // Appends a moment whose action is already made (the loader).
    void AppendMoment(int32_t t, uintptr_t action);
    bool Prepare() const;

private:
    static void DeleteAction(uintptr_t action);

    std::vector<uintptr_t> m_actions;
    std::vector<int32_t> m_times;
};

// ---- the table ----------------------------------------------------------------------------

// Frees any previous table and makes it empty (before the chunks are read).
void TimeLine_Init();
// Frees the table with its timelines and owned names (game unload).
void TimeLine_Free();
// Reads the TMLN payload; image and imageSize are the whole file, against
// which every offset is checked. False with *error set (a static text
// buffer) when the chunk is malformed; the table is then emptied.
bool ReadTimelineChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                       const char** error);

int32_t TimeLine_Count();
int32_t TimeLine_CountLive();
bool TimeLine_Exists(int32_t index);
const char* TimeLine_GetName(int32_t index);
int32_t TimeLine_Find(const char* name);
CTimeLine* GetTimeline(int32_t index);
int32_t TimeLine_Add();
bool TimeLine_Delete(int32_t index);
bool TimeLine_Prepare();
// Gives the game world's timeline stepper its moments (PerformTimelineMoment
// reads them through the world's timeline hook).
void TimeLine_InstallWorldHooks();
// The slot being prepared (for error reports), -1 outside TimeLine_Prepare.
extern int32_t g_TimeLinePreparing;
