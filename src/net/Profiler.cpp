/*
 * Measures the time spent in nested calls as a tree with one node per call path. Each node is
 * keyed by a category in the top four bits and an id in the low 28 bits. Profiler_Begin and
 * Profiler_End bracket a call: they move down and back up the tree through a stack and add the
 * elapsed ticks, minus the profiler's own time, to the node. Profiler_FrameBegin and
 * Profiler_FrameEnd bracket a frame: they set the global ProfilerEnabled and then either record
 * per-frame samples or trigger periodic dumps. The tree leaves as a binary reply to the debugger,
 * which resets it, or as a text report that merges nodes by key. All state lives in g_Profiler and
 * s_clock, and nothing is recorded until Profiler_Init turns it on.
 */
#include "net/Profiler.h"

#include "containers/Buffer_Main.h"
#include "foundation/LoadSave.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

ProfilerState g_Profiler;
// A test installs its own clock before Profiler_Init; ticks are then in that clock's units.
int64_t (*g_ProfilerClock)() = Timing_Time;

namespace {

// Indexed by section id; the declared size ties the array to PROF_SECTION_COUNT.
const char* const kSections[PROF_SECTION_COUNT] = {
    "HandleCollision", "Collision_Instance", "Compute_BoundingBox", "PreciseCollision", "HandleStep",
    "HandleInstanceMovement", "PhysicsWorldUpdate", "UpdateActiveLists", "HandleAlarm", "HandleMouse",
    "HandleOther", "ParticleSystem_UpdateAll", "DrawRoom", "DrawTheRoom", "GraphicsFlush", "SpriteDraw",
    "SpriteDrawSimple", "SoundTick", "ProcessMessages", "Mainloop_Process", "RoomSpeedSync", "DoAStep",
    "RoundTrip", "ProfileCode", "TickDebugger", "Start_Frame", "End_Frame",
};

const char* const kPlatforms[] = {
    "Win32", "MacOSX", "PSP", "iOS", "Android", "Symbian", "Linux", "WindowsPhone", "Tizen", "Windows8Native",
    "WiiU", "3DS", "PSVita", "BB10", "PS4", "XboxOne", "PS3", "Xbox360", "Windows UWP",
};

// These are the starting node capacity, the step by which the call stack grows, and the sample
// capacity in 32-bit words.
constexpr size_t kInitialNodes = 128;
constexpr size_t kStackGrowth = 10;
constexpr size_t kInitialSampleWords = 32768;

// Every measured call reads the clock three times, and the system's clock
// costs more than a short built-in. Where the processor's cycle counter runs
// at one rate whatever the power state, the profiler counts in its cycles
// (ticks) and converts to microseconds only where a time leaves it (the
// report, the dump, the per-frame samples, the dump interval): the scale is
// the system clock's nanoseconds over the cycles since the profiler started,
// so it sharpens as the run goes on and no error builds up. Elsewhere, and
// whenever a clock other than the system one is installed at the start (as
// tests do), a tick is one microsecond of that clock.
struct TickClock {
    bool cycles = false;     // ticks are processor cycles
    uint64_t startCycles = 0;
    int64_t startNanoseconds = 0;
};
TickClock s_clock;

uint64_t ReadCycles()
{
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

bool HasInvariantCounter()
{
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0x80000000 reports the highest extended CPUID leaf, and it must reach the
    // power-management leaf 0x80000007 before that leaf is queried.
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0)
        return false;
    // EDX bit 8 of that leaf is the invariant time-stamp counter flag.
    return (d & (1u << 8)) != 0;
#else
    return false;
#endif
}

// A monotonic clock, unaffected by changes to the wall time.
int64_t SystemNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void TickClock_Start()
{
    s_clock = TickClock{};
    // Cycles are counted only under the default clock, so an installed clock always supplies the
    // ticks.
    s_clock.cycles = HasInvariantCounter() && g_ProfilerClock == Timing_Time;
    if (s_clock.cycles) {
        s_clock.startNanoseconds = SystemNanoseconds();
        s_clock.startCycles = ReadCycles();
    }
}

inline int64_t Now()
{
    return s_clock.cycles ? int64_t(ReadCycles()) : g_ProfilerClock();
}

// Microseconds per tick now: 1 unless counting cycles. The span it is
// measured over is at least a millisecond (waited for only when a time is
// converted within a millisecond of the start).
double MicrosecondsPerTick()
{
    if (!s_clock.cycles)
        return 1.0;
    int64_t nanoseconds = 0;
    uint64_t cycles = 0;
    do {
        nanoseconds = SystemNanoseconds() - s_clock.startNanoseconds;
        cycles = ReadCycles() - s_clock.startCycles;
    } while (nanoseconds < 1000000 || cycles == 0);
    return double(nanoseconds) / 1000.0 / double(cycles);
}

// A time in ticks as whole microseconds (nearest).
inline int64_t Microseconds(int64_t ticks, double perTick)
{
    // A perTick of exactly 1 means the ticks are already microseconds, so they are returned
    // without passing through double.
    return perTick == 1.0 ? ticks : std::llround(double(ticks) * perTick);
}

// The nodes that Begin last found, by parent and key: a call made again from
// the same caller (a loop calling the same functions) takes its node without
// walking the caller's children. An entry names a node of the current tree
// or no parent (-1); the tree's reset empties them all.
struct ChildHint {
    int32_t parent;
    uint32_t key;
    int32_t node;
};
constexpr uint32_t kChildHints = 256;
ChildHint s_childHints[kChildHints];

inline ChildHint& HintOf(int32_t parent, uint32_t key)
{
    // A multiplicative hash of parent and key whose top eight bits pick one of the 256 hints. A
    // colliding pair overwrites the entry, and the next call then walks the children.
    return s_childHints[(uint32_t(parent) * 0x9E3779B1u ^ key * 0x85EBCA77u) >> 24];
}

// Leaves node 0 as the root, which is the current node and the parent of every top-level call. The
// hints are cleared because their indices belong to the old tree.
void ResetTree()
{
    ProfilerState& p = g_Profiler;
    p.nodes.clear();
    p.nodes.reserve(kInitialNodes);
    p.nodes.push_back(ProfileNode{});
    p.current = 0;
    p.stack.clear();
    for (ChildHint& hint : s_childHints)
        hint = ChildHint{-1, 0, 0};
}

int32_t FindOrAddChild(int32_t parent, uint32_t key);

// The child of the current node with this key, added when absent.
inline int32_t ChildOf(int32_t parent, uint32_t key)
{
    ChildHint& hint = HintOf(parent, key);
    // Empty hints hold parent -1, which no node index matches.
    if (hint.parent == parent && hint.key == key)
        return hint.node;
    const int32_t node = FindOrAddChild(parent, key);
    hint = ChildHint{parent, key, node};
    return node;
}

int32_t FindOrAddChild(int32_t parent, uint32_t key)
{
    std::vector<ProfileNode>& nodes = g_Profiler.nodes;
    int32_t last = -1;
    // Children form a list through firstChild and nextSibling that ends at a negative index. The
    // links are indices rather than pointers, so they survive the vector reallocating.
    for (int32_t at = nodes[size_t(parent)].firstChild; at >= 0; at = nodes[size_t(at)].nextSibling) {
        if (nodes[size_t(at)].key == key)
            return at;
        last = at;
    }
    if (nodes.size() + 1 >= nodes.capacity())
        nodes.reserve(nodes.capacity() * 2);
    ProfileNode node;
    node.key = key;
    nodes.push_back(node);
    const int32_t added = int32_t(nodes.size() - 1);
    // A new child joins the end of the list, so siblings stay in the order they were first called.
    if (last < 0)
        nodes[size_t(parent)].firstChild = added;
    else
        nodes[size_t(last)].nextSibling = added;
    return added;
}

// Writes the four bytes of the value in the host's byte order.
void PutU32(IBuffer* b, uint32_t v)
{
    b->WriteBlock(&v, 4, 1);
}

void PutF32(IBuffer* b, float v)
{
    b->WriteBlock(&v, 4, 1);
}

std::string NodeName(uint32_t key, const std::unordered_map<int32_t, const char*>& codeNames)
{
    // The top four bits choose how the id is named: 0 is a built-in, 1 is a code entry and 6 is a
    // bracketed section. For example, key 0x60000016 gives "[RoundTrip]". Any other category, or
    // an unknown id, prints "<?>".
    const int32_t category = int32_t(key >> 28);
    const int32_t id = int32_t(key & 0x0FFFFFFF);
    if (category == 0) {
        const BuiltinEntry* entry = Builtin_At(id);
        return entry != nullptr && entry->name != nullptr ? entry->name : "<?>";
    }
    if (category == 1) {
        auto found = codeNames.find(id);
        return found != codeNames.end() && found->second != nullptr ? found->second : "<?>";
    }
    if (category == 6) {
        const char* name = Profiler_SectionName(id);
        if (name == nullptr)
            return "<?>";
        std::string bracketed = "[";
        bracketed += name;
        bracketed += "]";
        return bracketed;
    }
    return "<?>";
}

// One line of the dump: formatted into at most 1022 characters, then "\n".
void Line(std::string& out, const char* format, ...)
{
    char text[1023];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    out += text;
    out += "\n";
}

} // namespace

const char* Profiler_SectionName(int32_t section)
{
    return section >= 0 && section < PROF_SECTION_COUNT ? kSections[section] : nullptr;
}

void Profiler_Init(const char* dumpPath, int32_t dumpIntervalSeconds, bool layered, const char* gameName,
                   int32_t osType)
{
    ProfilerState& p = g_Profiler;
    p = ProfilerState{};
    p.on = true;
    // Dumping needs a non-empty path, and frame samples are kept only when neither dumping nor
    // layered.
    p.dumping = dumpPath != nullptr && dumpPath[0] != '\0';
    p.keepFrameSamples = !p.dumping && !layered;
    p.dumpInterval = dumpIntervalSeconds;
    p.gameName = gameName != nullptr ? gameName : "";
    p.osType = osType;
    p.stack.reserve(kStackGrowth);
    ResetTree();
    TickClock_Start();
    // Frames stay unmeasured until Profiler_FrameBegin finds sampling on. With a dump path,
    // sampling starts on here; otherwise it waits for Profiler_SetEnabled.
    ProfilerEnabled = 0;
    if (p.keepFrameSamples)
        p.samples.reserve(kInitialSampleWords);
    if (p.dumping) {
        p.sampling = true;
        // A bare file name is mapped into the save area. When MapSavePath returns 0 or less, the
        // name is used as given.
        if (strchr(dumpPath, '/') != nullptr) {
            p.dumpPath = dumpPath;
        } else {
            char mapped[kMappedPathSize];
            p.dumpPath = MapSavePath(mapped, dumpPath) > 0 ? mapped : dumpPath;
        }
    }
}

void Profiler_Begin(int32_t category, int32_t id)
{
    ProfilerState& p = g_Profiler;
    if (!p.on)
        return;
    const int64_t t0 = Now();
    // Only the low four bits of the category survive the shift, and the id is cut to 28 bits.
    const int32_t node = ChildOf(p.current, uint32_t(category) << 28 | (uint32_t(id) & 0x0FFFFFFF));
    p.current = node;
    // The stack grows by kStackGrowth entries at a time.
    if (p.stack.size() == p.stack.capacity())
        p.stack.reserve(p.stack.capacity() + kStackGrowth);
    p.stack.push_back({category, id, node, 0});
    const int64_t t1 = Now();
    // Begin's own time between its two clock reads joins overhead, and start is stored net of the
    // overhead so far. End then removes only the overhead that accrued in between. For example, t1
    // = 1000 with overhead 50 stores 950; an End at 1300 with overhead 80 records 1300 - 80 - 950
    // = 270.
    p.overhead += t1 - t0;
    p.stack.back().start = t1 - p.overhead;
}

void Profiler_End()
{
    ProfilerState& p = g_Profiler;
    // An End with no open Begin is ignored.
    if (!p.on || p.stack.empty())
        return;
    const int64_t t = Now();
    const ProfilerState::Entry top = p.stack.back();
    p.stack.pop_back();
    const int64_t elapsed = t - p.overhead - top.start;
    ProfileNode& node = p.nodes[size_t(top.node)];
    ++node.calls;
    node.total += elapsed;
    node.thisFrame += elapsed;
    // Returns to the caller's node, or to the root when the outermost call ends.
    p.current = p.stack.empty() ? 0 : p.stack.back().node;
}

void Profiler_BeginStep()
{
    ProfilerState& p = g_Profiler;
    // The step is timed on the same overhead-corrected scale as the nodes. lastStepTime stays 0
    // for a frame whose step does not finish.
    p.stepStart = Now() - p.overhead;
    p.lastStepTime = 0;
    Profiler_Begin(6, PROF_DO_A_STEP);
}

void Profiler_EndStep()
{
    ProfilerState& p = g_Profiler;
    Profiler_End();
    p.lastStepTime = Now() - p.overhead - p.stepStart;
    p.stepTotal += p.lastStepTime;
}

void Profiler_FrameBegin()
{
    ProfilerState& p = g_Profiler;
    if (!p.on)
        return;
    if (p.sampling) {
        // While sampling, ProfilerEnabled follows the pause flag. A measured frame also restarts
        // the overhead and the stack from its own start.
        ProfilerEnabled = p.paused ? 0 : 1;
        if (!p.paused) {
            p.insideFrame = true;
            p.overhead = 0;
            p.stack.clear();
            p.current = 0;
            const int64_t t = Now();
            // wallTotal adds the span since the previous measured frame began. After an unmeasured
            // frame, frameStart is -1 and that gap is left out.
            if (p.frameStart >= 0)
                p.wallTotal += t - p.frameStart;
            p.frameStart = t;
            return;
        }
    } else {
        ProfilerEnabled = 0;
    }
    p.frameStart = -1;
}

void Profiler_FrameEnd()
{
    ProfilerState& p = g_Profiler;
    if (!p.on)
        return;
    p.insideFrame = false;
    // A frame that Profiler_FrameBegin did not enable is not counted.
    if (ProfilerEnabled == 0)
        return;
    ++p.frameCount;
    const int64_t frameTime = Now() - p.frameStart - p.overhead;
    p.frameTotal += frameTime;
    // Each frame appends its time, its step time and the node count. When the tree holds more than
    // the root, three words follow per node: category * 100000 + id (0x60000016 gives 600022),
    // this frame's microseconds, and nextSibling in the high 16 bits over firstChild in the low
    // 16.
    if (p.keepFrameSamples) {
        const double perTick = MicrosecondsPerTick();
        const int32_t n = int32_t(p.nodes.size());
        p.samples.push_back(int32_t(Microseconds(frameTime, perTick)));
        p.samples.push_back(int32_t(Microseconds(p.lastStepTime, perTick)));
        p.samples.push_back(n);
        if (n > 1) {
            for (ProfileNode& node : p.nodes) {
                const uint32_t key = node.key;
                p.samples.push_back(int32_t(key & 0x0FFFFFFF) + int32_t(key >> 28) * 100000);
                p.samples.push_back(int32_t(Microseconds(node.thisFrame, perTick)));
                p.samples.push_back(int32_t(uint32_t(node.nextSibling) << 16 | (uint32_t(node.firstChild) & 0xFFFF)));
                // thisFrame is cleared only here, so it stays per-frame only while samples are
                // kept.
                node.thisFrame = 0;
            }
        }
    }
    if (p.dumping && p.dumpInterval >= 1) {
        const int64_t now = Now();
        // A negative lastDump starts the interval. After that, a dump follows once more than
        // dumpInterval seconds have passed since the previous one.
        if (p.lastDump < 0) {
            p.lastDump = now;
        } else if (Microseconds(now - p.lastDump, MicrosecondsPerTick()) > int64_t(p.dumpInterval) * 1000000) {
            Profiler_Dump();
            p.lastDump = now;
        }
    }
}

void Profiler_SetPaused(bool paused)
{
    // Pausing clears ProfilerEnabled immediately; resuming takes effect at the next
    // Profiler_FrameBegin.
    g_Profiler.paused = paused;
    if (paused)
        ProfilerEnabled = 0;
}

// Like pausing, turning sampling off stops measurement immediately, while turning it on waits for
// the next frame.
void Profiler_SetEnabled(bool sampling)
{
    g_Profiler.sampling = sampling;
    if (!sampling)
        ProfilerEnabled = 0;
}

void Profiler_WriteToDebugger(IBuffer* reply)
{
    ProfilerState& p = g_Profiler;
    // A request made inside a frame, or before any frame, gets the single word 0 and leaves the
    // data untouched.
    if (p.insideFrame || p.frameCount == 0) {
        PutU32(reply, 0);
        return;
    }
    const double perTick = MicrosecondsPerTick();
    // The reply holds the frame count; the frame, step and wall totals as float milliseconds; the
    // node count and five words per node; then a 1 followed by the samples, or a 0.
    PutU32(reply, uint32_t(p.frameCount));
    PutF32(reply, float(double(Microseconds(p.frameTotal, perTick)) / 1000.0));
    PutF32(reply, float(double(Microseconds(p.stepTotal, perTick)) / 1000.0));
    PutF32(reply, float(double(Microseconds(p.wallTotal, perTick)) / 1000.0));
    const int32_t n = int32_t(p.nodes.size());
    PutU32(reply, uint32_t(n));
    if (n > 1) {
        for (const ProfileNode& node : p.nodes) {
            PutU32(reply, (node.key & 0x0FFFFFFF) + (node.key >> 28) * 100000);
            PutU32(reply, uint32_t(node.calls));
            PutU32(reply, uint32_t(Microseconds(node.total, perTick)));
            PutU32(reply, uint32_t(node.firstChild));
            PutU32(reply, uint32_t(node.nextSibling));
        }
    }
    if (p.keepFrameSamples) {
        PutU32(reply, 1);
        if (!p.samples.empty())
            reply->WriteBlock(p.samples.data(), 4, int32_t(p.samples.size()));
    } else {
        PutU32(reply, 0);
    }
    // Everything sent is cleared and the tree is rebuilt, so each reply covers only the frames
    // since the previous reply.
    p.frameCount = 0;
    p.frameTotal = p.stepTotal = p.wallTotal = 0;
    p.samples.clear();
    ResetTree();
}

std::string Profiler_DumpText()
{
    const ProfilerState& p = g_Profiler;
    std::unordered_map<int32_t, const char*> codeNames;
    // Code names are looked up by index in the list of code entries.
    for (const CCode* code = g_pFirstCode; code != nullptr; code = code->m_pNext)
        codeNames.emplace(code->m_index, code->m_pName);
    struct Merged {
        uint32_t key;
        int64_t calls;
        int64_t total;
    };
    std::vector<Merged> merged;
    std::unordered_map<uint32_t, size_t> at;
    // Nodes with the same key anywhere in the tree, such as one callee under several callers, are
    // summed into one row; the root at index 0 is skipped.
    for (size_t i = 1; i < p.nodes.size(); ++i) {
        const ProfileNode& node = p.nodes[i];
        auto found = at.find(node.key);
        if (found == at.end()) {
            at.emplace(node.key, merged.size());
            merged.push_back({node.key, node.calls, node.total});
        } else {
            merged[found->second].calls += node.calls;
            merged[found->second].total += node.total;
        }
    }
    // Totals in microseconds from here on (merged in ticks, converted once).
    const double perTick = MicrosecondsPerTick();
    for (Merged& m : merged)
        m.total = Microseconds(m.total, perTick);
    const int64_t frameTotal = Microseconds(p.frameTotal, perTick);
    const int64_t stepTotal = Microseconds(p.stepTotal, perTick);
    // Sorts the largest total first; the sort is stable, so equal totals keep the order in which
    // they were first met.
    std::stable_sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.total > b.total; });
    const double frames = double(p.frameCount);
    // An average over no frames is 0, not 0 / 0.
    auto perFrame = [frames](double value) { return frames > 0 ? value / frames : 0.0; };
    std::string out;
    const char* platform = p.osType >= 0 && p.osType <= 18 ? kPlatforms[p.osType] : "?";
    // The format's own newline plus the one Line adds leaves a blank line after the title.
    Line(out, "%s (%s)\n", p.gameName.c_str(), platform);
    Line(out, "%-30s %d", "Frame Count:", int32_t(p.frameCount));
    Line(out, "%-30s %d", "Frame total ms:", int32_t(frameTotal / 1000));
    Line(out, "%-30s %.2f", "Average frame time(ms):", perFrame(double(frameTotal) / 1000.0));
    Line(out, "%-30s %.2f", "Average step time(ms):", perFrame(double(stepTotal) / 1000.0));
    Line(out, "%s", "");
    Line(out, "%-50s %-12s %-12s %s", "CALL", "MS/FRAME", "MS/CALL", "CALLS/FRAME");
    // For example, 12,000 microseconds and 120 calls over 60 frames print 0.200 ms per frame,
    // 0.100 ms per call and 2.000 calls per frame.
    for (const Merged& m : merged)
        Line(out, "%-50s %-12.3f %-12.3f %.3f", NodeName(m.key, codeNames).c_str(), perFrame(double(m.total)) * 0.001,
             m.calls > 0 ? double(m.total) / double(m.calls) * 0.001 : 0.0, perFrame(double(m.calls)));
    return out;
}

void Profiler_Dump()
{
    ProfilerState& p = g_Profiler;
    g_pConsole->Output("Dumping profile data to %s\n", p.dumpPath.c_str());
    // Mode "w" replaces the file, so each periodic dump overwrites the last one with the totals so
    // far.
    FILE* file = fopen(p.dumpPath.c_str(), "w");
    if (file == nullptr) {
        g_pConsole->Output("...FAILED to open file\n");
        return;
    }
    const std::string text = Profiler_DumpText();
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

void Profiler_DumpAtExit()
{
    if (g_Profiler.on && g_Profiler.dumping && !g_Profiler.dumpPath.empty())
        Profiler_Dump();
}

void Profiler_Free()
{
    if (!g_Profiler.on)
        return;
    ProfilerEnabled = 0;
    // g_Profiler returns to its defaults, and recording needs Profiler_Init again.
    g_Profiler = ProfilerState{};
}
