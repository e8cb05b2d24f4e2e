// Time sources: callbacks that run after a period in seconds or frames,
// once, a number of times or for ever, in a tree under three static roots.
//
// Roots: 0 (stateless, fed wall-clock microseconds by the frame tick), 1
// (stateful, fed delta_time by the step) and 2 (stateless, fed like root 0,
// parent of every call_later source). Scripts reach roots 0 and 1 and their
// trees by id; root 2's tree only through call_cancel.
//
// Invariants:
// - a source is in exactly one child list; a list owns its sources, so
//   removing an entry deletes the source with its whole subtree;
// - ids come from one counter and are never reused within a game; the
//   counter starts at 3 for every game (TimeSource_DeleteAll resets it);
// - a callback method is kept alive by a TSCallback_GCProxy registered as a
//   collector root while the source holds it; the arguments copy is a root
//   too;
// - the expiry pass walks a copy of each child list and looks each entry up
//   again, so callbacks may create, destroy, start or stop any source;
//   a source whose callback runs is only marked destroyed and its parent's
//   pass deletes it afterwards.
//
// Time sources belong to the game, not to a room: they survive room changes
// and game_restart, and are deleted when the game is unloaded, so that a game
// started after another never fires the previous game's callbacks.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "script/Code_Array.h"
#include "script/Code_Object.h"

enum TimeSourceKind : int32_t {
    TIMESOURCE_KIND_STATELESS_ROOT = 0,
    TIMESOURCE_KIND_STATEFUL_ROOT = 1,
    TIMESOURCE_KIND_CONFIGURABLE = 2,
    TIMESOURCE_KIND_SELF_DESTRUCTING = 3,
};

enum TimeSourceState : int32_t {
    TIMESOURCE_STATE_INITIAL = 0,
    TIMESOURCE_STATE_ACTIVE = 1,
    TIMESOURCE_STATE_PAUSED = 2,
    TIMESOURCE_STATE_STOPPED = 3,
};

enum TimeSourceUnits : int32_t {
    TIMESOURCE_UNITS_SECONDS = 0,
    TIMESOURCE_UNITS_FRAMES = 1,
};

enum TimeSourceExpiryType : int32_t {
    TIMESOURCE_EXPIRY_NEAREST = 0,
    TIMESOURCE_EXPIRY_AFTER = 1,
};

// Keeps a time source's callback method alive (object kind 7).
class TSCallback_GCProxy : public VXObjectBase {
public:
    explicit TSCallback_GCProxy(VXObjectBase* method);
    // Marks the method right after itself whenever newly marked.
    bool Mark(uint32_t* visited, int32_t visitedBits) override;

    VXObjectBase* m_method;
};

class CConfigurableTimeSource;

class CTimeSource {
public:
    CTimeSource(int32_t kind, int32_t id);
    virtual ~CTimeSource();
    CTimeSource(const CTimeSource&) = delete;
    CTimeSource& operator=(const CTimeSource&) = delete;

    // Finds the child by pointer, deletes it and closes the gap. A root
    // given itself deletes all of its children, last first.
    virtual void RemoveChild(CTimeSource* child);
    // A root is its own parent.
    virtual CTimeSource* GetParent();
    // A root adds delta to its pending tick.
    virtual void Tick(int64_t delta);
    // The source whose callback is running in this subtree, depth first
    // (a root is never in a callback); null when none.
    virtual CConfigurableTimeSource* FindSourceInCallback();
    // A root marks only its descendants, and only when recursive.
    virtual void MarkDestroyed(bool recursive);

    // Hands the pending tick to every child, then clears it.
    void DistributeTick();
    // The expiry pass over the children.
    void UpdateChildren();
    // This source or a descendant with the id (depth first), or null. A
    // root answers from the index of live sources.
    CTimeSource* FindById(int32_t id);
    // Appends a new child (the list takes ownership).
    void AddChild(CConfigurableTimeSource* child);
    bool HasChild(const CTimeSource* child) const;
    // Sources in this subtree, this one excluded.
    int32_t CountDescendants() const;
    // Deletes every child with its subtree, last first, without nesting
    // one destructor per level.
    void DeleteChildren();

    int64_t m_pending = 0;
    std::vector<CConfigurableTimeSource*> m_children;
    int32_t m_kind;
    int32_t m_id;
};

class CStatefulTimeSource : public CTimeSource {
public:
    CStatefulTimeSource(int32_t kind, int32_t id, int32_t state);
    // Root 1: active. Configurable sources override.
    virtual void Start();
    // Sets the state here and on every descendant.
    void SetState(int32_t state);
    // Active becomes paused / paused becomes active, here and below (the
    // stateful root shares these with the configurable sources).
    void Pause();
    void Resume();

    int32_t m_state;
};

class CConfigurableTimeSource : public CStatefulTimeSource {
public:
    // Builds the source with the construction defaults, then runs Configure;
    // a validation error propagates (the caller owns nothing yet).
    CConfigurableTimeSource(CTimeSource* parent, int32_t units, const RValue* callback, const RValue* arguments,
                            int64_t repetitions, double period, int32_t expiryType);
    ~CConfigurableTimeSource() override;

    void RemoveChild(CTimeSource* child) override;
    CTimeSource* GetParent() override;
    void Tick(int64_t delta) override;
    void MarkDestroyed(bool recursive) override;
    void Start() override;
    virtual void Expire();

    void Stop();
    void Reset();
    // Validation, period, units, repetitions, expiry type, callback,
    // arguments, then Reset. Validation errors are runtime errors raised
    // before anything changes.
    void Configure(int32_t units, const RValue* callback, const RValue* arguments, int64_t repetitions,
                   int32_t expiryType, double period);
    // Whether the source fires in this step's expiry pass.
    bool IsDue() const;

    int64_t m_elapsed = 0;
    int64_t m_period = 1;
    bool m_destroyed = false;
    CTimeSource* m_parent;
    // The built-in root of the tree the source lives in.
    CTimeSource* m_root;
    TSCallback_GCProxy* m_proxy = nullptr;
    RValue m_callback;
    RefDynamicArrayOfRValue* m_arguments = nullptr;
    RValue** m_argumentPointers = nullptr;
    int32_t m_argumentCount = 0;
    int32_t m_units = TIMESOURCE_UNITS_SECONDS;
    int64_t m_repetitions = 0;
    int64_t m_remaining = 0;
    int64_t m_completed = 0;
    int32_t m_expiryType = TIMESOURCE_EXPIRY_AFTER;
    bool m_inCallback = false;

protected:
    // For the self-destructing subclass: builds without configuring.
    explicit CConfigurableTimeSource(CTimeSource* parent);

private:
    static void ValidateParameters(int32_t units, const RValue* callback, const RValue* arguments,
                                   int64_t repetitions, int32_t expiryType, double period);
    void SetCallback(const RValue* callback);
    void SetArguments(const RValue* arguments);
    void ReleaseCallbackAndArguments();
};

// A call_later source: under root 2, active at once, deleted after its last
// firing.
class CSelfDestructingTimeSource : public CConfigurableTimeSource {
public:
    CSelfDestructingTimeSource(CTimeSource* parent, int32_t units, const RValue* callback, bool loop,
                               double period);
    void Expire() override;
};

// The roots (static objects, made before any game code runs).
CTimeSource* TimeSource_Root0();
CStatefulTimeSource* TimeSource_Root1();
CTimeSource* TimeSource_Root2();

// Sources in the three trees, the roots not counted.
int32_t TimeSource_Count();
// Deletes every source of the three trees, resets root 1 to active and the
// id counter to 3 (game unload).
void TimeSource_DeleteAll();
// Takes the next id from the counter.
int32_t TimeSource_NextId();

// ---- step entry points --------------------------------------------------------------------

// The clock the frame tick measures with (microseconds); Timing_Time unless
// replaced (tests give exact ticks).
using TimeSourceClock = int64_t (*)();
void TimeSource_SetClock(TimeSourceClock clock);
// The frame tick: now minus the previous frame tick's time to roots 0 and 2
// (the first tick after a clock change or a reset measures from that point).
void TimeSource_FrameTick();
// The step's time-source phase: roots 0 and 2 hand their ticks down, root 1
// receives deltaTime and hands it down, then the expiry passes of roots 0, 2
// and 1.
void TimeSource_StepPhase(int64_t deltaTime);
