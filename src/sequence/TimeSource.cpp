#include "sequence/TimeSource.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Timing.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "vm/VM_Exec.h"

namespace {

int32_t g_NextTimeSourceId = 0;

// The largest period a source stores, in microseconds or frames: the largest
// double below 2^63 that converts exactly.
constexpr int64_t kMaxPeriod = 0x7FFFFFFFFFFFFC00;
constexpr double kMaxPeriodReal = 9.223372036854775e18;

// Clears the in-callback flag however the callback ends.
struct InCallbackGuard {
    bool& flag;
    explicit InCallbackGuard(bool& f) : flag(f) { flag = true; }
    ~InCallbackGuard() { flag = false; }
    InCallbackGuard(const InCallbackGuard&) = delete;
    InCallbackGuard& operator=(const InCallbackGuard&) = delete;
};

// A period in the stored unit. NaN and negative infinity clip like a
// too-small period, positive infinity like a too-large one, so no
// conversion of a value outside int64 ever happens.
int64_t PeriodToStored(double period, int32_t units)
{
    double v;
    if (units == TIMESOURCE_UNITS_FRAMES)
        v = std::isnan(period) || period < 1.0 ? 1.0 : period;
    else
        v = (std::isnan(period) || period < 1e-6 ? 1e-6 : period) * 1000000.0;
    if (v > kMaxPeriodReal)
        return kMaxPeriod;
    const int64_t stored = static_cast<int64_t>(v);
    return stored < 1 ? 1 : stored;
}

// Visits s, then its descendants depth first in list order, with an explicit
// stack: scripts can chain sources as deep as memory allows. Stops at the
// first source visit accepts and returns it; null when none. Child counts
// are read again after each visit.
template <typename Visit>
CTimeSource* WalkSubtree(CTimeSource* s, Visit visit)
{
    if (visit(s))
        return s;
    std::vector<std::pair<CTimeSource*, size_t>> stack;
    stack.emplace_back(s, 0);
    while (!stack.empty()) {
        auto& [node, index] = stack.back();
        if (index >= node->m_children.size()) {
            stack.pop_back();
            continue;
        }
        CConfigurableTimeSource* child = node->m_children[index++];
        if (visit(child))
            return child;
        stack.emplace_back(child, 0);
    }
    return nullptr;
}

bool IsConfigurable(const CTimeSource* s)
{
    return s->m_kind == TIMESOURCE_KIND_CONFIGURABLE || s->m_kind == TIMESOURCE_KIND_SELF_DESTRUCTING;
}

// While a subtree is being deleted, the sources still to delete, the next
// on top. A source deleted meanwhile hands its children here instead of
// deleting them itself, so a deep chain never nests destructors.
std::vector<CConfigurableTimeSource*>* g_DeleteStack = nullptr;

// Every live configurable source by id, so that a root finds a source at
// once however deep it lies. Ids are unique unless the counter wrapped; then
// the roots search their trees as written, the first in depth-first order
// being the one to find.
std::unordered_map<int32_t, CConfigurableTimeSource*> g_SourcesById;
bool g_SourceIdsClash = false;

} // namespace

// The roots are built in this order at start-up: each root's constructor
// moves the id counter past its id, so the first source of a game is 3.
static CTimeSource g_TimeSourceRoot0(TIMESOURCE_KIND_STATELESS_ROOT, 0);
static CStatefulTimeSource g_TimeSourceRoot1(TIMESOURCE_KIND_STATEFUL_ROOT, 1, TIMESOURCE_STATE_ACTIVE);
static CTimeSource g_TimeSourceRoot2(TIMESOURCE_KIND_STATELESS_ROOT, 2);

CTimeSource* TimeSource_Root0()
{
    return &g_TimeSourceRoot0;
}
CStatefulTimeSource* TimeSource_Root1()
{
    return &g_TimeSourceRoot1;
}
CTimeSource* TimeSource_Root2()
{
    return &g_TimeSourceRoot2;
}

int32_t TimeSource_NextId()
{
    return g_NextTimeSourceId++;
}

// ---- the collector proxy --------------------------------------------------------------------

TSCallback_GCProxy::TSCallback_GCProxy(VXObjectBase* method) : VXObjectBase(0, VALUE_UNSET), m_method(method)
{
    m_kind = OBJECT_KIND_CONTAINER;
    Object_TakeCollectorSlot(this);
    GC_WriteBarrier(this, method);
}

bool TSCallback_GCProxy::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!VXObjectBase::Mark(visited, visitedBits))
        return false;
    if (m_method != nullptr)
        GC_GreyObject(m_method, false);
    return true;
}

// ---- CTimeSource ----------------------------------------------------------------------------

CTimeSource::CTimeSource(int32_t kind, int32_t id) : m_kind(kind), m_id(id)
{
    if (kind != TIMESOURCE_KIND_CONFIGURABLE && kind != TIMESOURCE_KIND_SELF_DESTRUCTING)
        g_NextTimeSourceId = id + 1;
}

CTimeSource::~CTimeSource()
{
    DeleteChildren();
}

void CTimeSource::DeleteChildren()
{
    // Children go last first, each with its subtree before the next one:
    // pushed first to last, they are taken from the top.
    if (g_DeleteStack != nullptr) {
        g_DeleteStack->insert(g_DeleteStack->end(), m_children.begin(), m_children.end());
        m_children.clear();
        return;
    }
    std::vector<CConfigurableTimeSource*> stack(m_children.begin(), m_children.end());
    m_children.clear();
    g_DeleteStack = &stack;
    while (!stack.empty()) {
        CConfigurableTimeSource* next = stack.back();
        stack.pop_back();
        delete next;
    }
    g_DeleteStack = nullptr;
}

void CTimeSource::RemoveChild(CTimeSource* child)
{
    if (child == this) {
        while (!m_children.empty()) {
            CConfigurableTimeSource* last = m_children.back();
            m_children.pop_back();
            delete last;
        }
        m_children.shrink_to_fit();
        return;
    }
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end())
        return;
    // Out of the list first: nothing reached from the destructor can see
    // the entry of a source being deleted.
    CConfigurableTimeSource* found = *it;
    m_children.erase(it);
    if (m_children.empty())
        m_children.shrink_to_fit();
    delete found;
}

CTimeSource* CTimeSource::GetParent()
{
    return this;
}

void CTimeSource::Tick(int64_t delta)
{
    m_pending += delta;
}

CConfigurableTimeSource* CTimeSource::FindSourceInCallback()
{
    // A root is never in a callback, so only its descendants can match.
    return static_cast<CConfigurableTimeSource*>(WalkSubtree(this, [](CTimeSource* s) {
        return IsConfigurable(s) && static_cast<CConfigurableTimeSource*>(s)->m_inCallback;
    }));
}

void CTimeSource::MarkDestroyed(bool recursive)
{
    if (!recursive)
        return;
    WalkSubtree(this, [](CTimeSource* s) {
        if (IsConfigurable(s))
            static_cast<CConfigurableTimeSource*>(s)->m_destroyed = true;
        return false;
    });
}

void CTimeSource::DistributeTick()
{
    // The count is read again after each call.
    for (size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->Tick(m_pending);
    m_pending = 0;
}

void CTimeSource::UpdateChildren()
{
    // One level of the pass: the source, the copy of its child list taken
    // when the level began, and the next entry of the copy.
    struct Level {
        CTimeSource* source;
        std::vector<CConfigurableTimeSource*> copy;
        size_t next;
    };
    // An explicit stack, not recursion: scripts can chain sources as deep
    // as memory allows.
    std::vector<Level> levels;
    levels.push_back(Level{this, m_children, 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        CTimeSource* s = level.source;
        if (level.next == level.copy.size()) {
            levels.pop_back();
            // Back in the parent's pass, right after the child's subtree.
            if (!levels.empty() && static_cast<CConfigurableTimeSource*>(s)->m_destroyed)
                levels.back().source->RemoveChild(s);
            continue;
        }
        CConfigurableTimeSource* child = level.copy[level.next++];
        if (child == nullptr || s->m_children.empty() || !s->HasChild(child))
            continue;
        if (child->m_destroyed) {
            s->RemoveChild(child);
            continue;
        }
        if (child->m_state == TIMESOURCE_STATE_ACTIVE && child->IsDue())
            child->Expire();
        // The callback may have destroyed the child's parent chain only by
        // marking (deletion waits while a callback runs), so the child is
        // still in this list here.
        levels.push_back(Level{child, child->m_children, 0});
    }
}

CTimeSource* CTimeSource::FindById(int32_t id)
{
    if (!IsConfigurable(this) && !g_SourceIdsClash) {
        if (m_id == id)
            return this;
        const auto found = g_SourcesById.find(id);
        return found != g_SourcesById.end() && found->second->m_root == this ? found->second : nullptr;
    }
    return WalkSubtree(this, [id](CTimeSource* s) { return s->m_id == id; });
}

void CTimeSource::AddChild(CConfigurableTimeSource* child)
{
    m_children.push_back(child);
}

bool CTimeSource::HasChild(const CTimeSource* child) const
{
    return std::find(m_children.begin(), m_children.end(), child) != m_children.end();
}

int32_t CTimeSource::CountDescendants() const
{
    int32_t n = 0;
    WalkSubtree(const_cast<CTimeSource*>(this), [&n](CTimeSource*) {
        ++n;
        return false;
    });
    return n - 1;
}

// ---- CStatefulTimeSource --------------------------------------------------------------------

CStatefulTimeSource::CStatefulTimeSource(int32_t kind, int32_t id, int32_t state) : CTimeSource(kind, id), m_state(state)
{
}

void CStatefulTimeSource::Start()
{
    SetState(TIMESOURCE_STATE_ACTIVE);
}

// Every source below a stateful one is stateful.
void CStatefulTimeSource::SetState(int32_t state)
{
    WalkSubtree(this, [state](CTimeSource* s) {
        static_cast<CStatefulTimeSource*>(s)->m_state = state;
        return false;
    });
}

void CStatefulTimeSource::Pause()
{
    WalkSubtree(this, [](CTimeSource* s) {
        auto* st = static_cast<CStatefulTimeSource*>(s);
        if (st->m_state == TIMESOURCE_STATE_ACTIVE)
            st->m_state = TIMESOURCE_STATE_PAUSED;
        return false;
    });
}

void CStatefulTimeSource::Resume()
{
    WalkSubtree(this, [](CTimeSource* s) {
        auto* st = static_cast<CStatefulTimeSource*>(s);
        if (st->m_state == TIMESOURCE_STATE_PAUSED)
            st->m_state = TIMESOURCE_STATE_ACTIVE;
        return false;
    });
}

// ---- CConfigurableTimeSource ----------------------------------------------------------------

CConfigurableTimeSource::CConfigurableTimeSource(CTimeSource* parent)
    : CStatefulTimeSource(TIMESOURCE_KIND_CONFIGURABLE, TimeSource_NextId(), TIMESOURCE_STATE_INITIAL),
      m_parent(parent), m_root(IsConfigurable(parent) ? static_cast<CConfigurableTimeSource*>(parent)->m_root : parent)
{
    SetUnset(&m_callback);
    if (!g_SourcesById.emplace(m_id, this).second)
        g_SourceIdsClash = true;
}

CConfigurableTimeSource::CConfigurableTimeSource(CTimeSource* parent, int32_t units, const RValue* callback,
                                                 const RValue* arguments, int64_t repetitions, double period,
                                                 int32_t expiryType)
    : CConfigurableTimeSource(parent)
{
    Configure(units, callback, arguments, repetitions, expiryType, period);
}

CConfigurableTimeSource::~CConfigurableTimeSource()
{
    ReleaseCallbackAndArguments();
    const auto entry = g_SourcesById.find(m_id);
    if (entry != g_SourcesById.end() && entry->second == this)
        g_SourcesById.erase(entry);
    // The base destructor deletes the children, last first.
}

namespace {

// Drops a root the source holds. Without a root container (the game's
// collector state is gone) the collector may already have freed the
// object, so it is not touched.
void DropRoot(VXObjectBase* object, bool isArray)
{
    if (object == nullptr || g_pRootContainer == nullptr)
        return;
    GC_RemoveRoot(object);
    if (isArray)
        --static_cast<RefDynamicArrayOfRValue*>(object)->m_refCount;
}

} // namespace

void CConfigurableTimeSource::ReleaseCallbackAndArguments()
{
    if (m_proxy != nullptr) {
        DropRoot(m_proxy, false);
        m_proxy = nullptr;
        SetUnset(&m_callback);
    } else {
        ReleaseValue(&m_callback);
        SetUnset(&m_callback);
    }
    KILN_FREE(m_argumentPointers);
    m_argumentPointers = nullptr;
    DropRoot(m_arguments, true);
    m_arguments = nullptr;
    m_argumentCount = 0;
}

void CConfigurableTimeSource::RemoveChild(CTimeSource* child)
{
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end())
        return;
    CConfigurableTimeSource* found = *it;
    m_children.erase(it);
    if (m_children.empty())
        m_children.shrink_to_fit();
    delete found;
}

CTimeSource* CConfigurableTimeSource::GetParent()
{
    return m_parent;
}

void CConfigurableTimeSource::Tick(int64_t delta)
{
    // The whole subtree gets the tick, whatever each source's state.
    WalkSubtree(this, [delta](CTimeSource* s) {
        auto* c = static_cast<CConfigurableTimeSource*>(s);
        c->m_pending = delta;
        if (c->m_state == TIMESOURCE_STATE_ACTIVE)
            c->m_elapsed += c->m_units == TIMESOURCE_UNITS_FRAMES ? 1 : delta;
        return false;
    });
}

void CConfigurableTimeSource::MarkDestroyed(bool recursive)
{
    m_destroyed = true;
    CTimeSource::MarkDestroyed(recursive);
}

void CConfigurableTimeSource::Start()
{
    if (m_remaining == 0) {
        m_state = TIMESOURCE_STATE_INITIAL;
        m_elapsed = 0;
        m_remaining = m_repetitions;
    }
    SetState(TIMESOURCE_STATE_ACTIVE);
}

void CConfigurableTimeSource::Stop()
{
    WalkSubtree(this, [](CTimeSource* s) {
        auto* c = static_cast<CConfigurableTimeSource*>(s);
        if (c->m_state != TIMESOURCE_STATE_INITIAL && c->m_remaining != 0) {
            c->m_state = TIMESOURCE_STATE_STOPPED;
            c->m_elapsed = 0;
        }
        return false;
    });
}

void CConfigurableTimeSource::Reset()
{
    SetState(TIMESOURCE_STATE_INITIAL);
    m_elapsed = 0;
    m_remaining = m_repetitions;
    m_completed = 0;
}

bool CConfigurableTimeSource::IsDue() const
{
    const int64_t r = m_period - m_elapsed;
    if (r <= 0)
        return true;
    if (m_expiryType != TIMESOURCE_EXPIRY_NEAREST || m_units != TIMESOURCE_UNITS_SECONDS)
        return false;
    // The expiry lies nearer to this step than to the next one of the same
    // length.
    const int64_t t = m_pending;
    return r <= t && r < t - r;
}

void CConfigurableTimeSource::Expire()
{
    ++m_completed;
    if (m_remaining > 0)
        --m_remaining;
    if (m_remaining != 0) {
        if (m_elapsed < m_period)
            m_elapsed -= m_period;  // an early firing: the next period pays the debt back
        else
            m_elapsed %= m_period;  // whole periods beyond the first are dropped
    } else {
        m_elapsed = m_period;
        m_state = TIMESOURCE_STATE_STOPPED;
    }

    RValue result;
    SetReal(&result, 0.0);
    {
        InCallbackGuard guard(m_inCallback);
        try {
            CallMethodValue(g_pGlobalObject, g_pGlobalObject, &result, m_argumentCount, &m_callback,
                            m_argumentPointers);
        } catch (...) {
            ReleaseValue(&result);
            throw;
        }
    }
    ReleaseValue(&result);
}

void CConfigurableTimeSource::ValidateParameters(int32_t units, const RValue* callback, const RValue* arguments,
                                                 int64_t repetitions, int32_t expiryType, double period)
{
    if (units != TIMESOURCE_UNITS_SECONDS && units != TIMESOURCE_UNITS_FRAMES) {
        RaiseRuntimeError("Illegal time source unit type: %d", units);
        // Reached only where runtime errors just set the error flag.
        ConsolePrintf("Error: Time source units were invalid and so the period could not be validated.\n");
        RaiseRuntimeError("Illegal time source unit type: %d", units);
    } else if (units == TIMESOURCE_UNITS_FRAMES) {
        if (std::isnan(period) || period < 1.0)
            ConsolePrintf("Warning: Frame-based time source period was too low and will be clipped (min: 1).\n");
        else if (std::isfinite(period) && period != std::trunc(period))
            ConsolePrintf("Warning: Non-integral period for a frame-based time source will be converted to an "
                          "integer.\n");
    } else if (std::isnan(period) || period < 1e-6) {
        ConsolePrintf("Warning: Second-based time source period was too low and will be clipped (min: 1e-6).\n");
    }
    if (!IsCallableValue(callback))
        RaiseRuntimeError("Time source callback must be a method or function");
    if (arguments != nullptr) {
        const bool isArray = ValueKind(*arguments) == VALUE_ARRAY;
        if (!isArray || (arguments->pArray != nullptr && arguments->pArray->m_items == nullptr &&
                         arguments->pArray->m_length > 0))
            RaiseRuntimeError("Time source callback arguments must be an array");
    }
    if (repetitions == 0 || repetitions < -1)
        RaiseRuntimeError("Illegal time source repetition value: %d", static_cast<int>(repetitions));
    if (expiryType != TIMESOURCE_EXPIRY_NEAREST && expiryType != TIMESOURCE_EXPIRY_AFTER)
        RaiseRuntimeError("Illegal time source expiry type: %d", expiryType);
}

void CConfigurableTimeSource::Configure(int32_t units, const RValue* callback, const RValue* arguments,
                                        int64_t repetitions, int32_t expiryType, double period)
{
    const bool flagBefore = g_ErrorFlag;
    g_ErrorFlag = false;
    ValidateParameters(units, callback, arguments, repetitions, expiryType, period);
    // Where errors only set the flag, a failed validation leaves the source
    // as it was.
    const bool failed = g_ErrorFlag;
    g_ErrorFlag = flagBefore || failed;
    if (failed)
        return;

    m_period = PeriodToStored(period, units);
    m_units = units;
    m_repetitions = repetitions;
    m_expiryType = expiryType;
    SetCallback(callback);
    SetArguments(arguments);
    Reset();
}

void CConfigurableTimeSource::SetCallback(const RValue* callback)
{
    if (m_proxy != nullptr) {
        DropRoot(m_proxy, false);
        m_proxy = nullptr;
        SetUnset(&m_callback);
    }
    ReleaseValue(&m_callback);
    SetUnset(&m_callback);
    if (ValueKind(*callback) == VALUE_OBJECT) {
        VXObjectBase* method = callback->pObj;
        m_proxy = new TSCallback_GCProxy(method);
        GC_AddRoot(m_proxy);
        m_callback.pObj = method;
        m_callback.flags = 0;
        m_callback.kind = VALUE_OBJECT;
    } else {
        CopyValue(&m_callback, callback);
    }
}

void CConfigurableTimeSource::SetArguments(const RValue* arguments)
{
    KILN_FREE(m_argumentPointers);
    m_argumentPointers = nullptr;
    DropRoot(m_arguments, true);
    m_arguments = nullptr;
    m_argumentCount = 0;
    if (arguments == nullptr || ValueKind(*arguments) != VALUE_ARRAY || arguments->pArray == nullptr)
        return;
    RefDynamicArrayOfRValue* source = arguments->pArray;
    // ArrayClone gives up one count of the source, which the caller's value
    // still holds.
    ++source->m_refCount;
    m_arguments = ArrayClone(source, g_CurrentArrayOwner);
    GC_AddRoot(m_arguments);
    m_argumentCount = m_arguments->m_length;
    if (m_argumentCount >= 1) {
        m_argumentPointers = static_cast<RValue**>(KILN_ALLOC(sizeof(RValue*) * size_t(m_argumentCount), false));
        for (int32_t i = 0; i < m_argumentCount; ++i)
            m_argumentPointers[i] = &m_arguments->m_items[i];
    }
}

// ---- CSelfDestructingTimeSource -------------------------------------------------------------

CSelfDestructingTimeSource::CSelfDestructingTimeSource(CTimeSource* parent, int32_t units, const RValue* callback,
                                                       bool loop, double period)
    : CConfigurableTimeSource(parent)
{
    Configure(units, callback, nullptr, loop ? -1 : 1, TIMESOURCE_EXPIRY_AFTER, period);
    m_kind = TIMESOURCE_KIND_SELF_DESTRUCTING;
    m_state = TIMESOURCE_STATE_ACTIVE;
}

void CSelfDestructingTimeSource::Expire()
{
    ++m_completed;
    if (m_remaining > 0)
        --m_remaining;
    if (m_remaining != 0) {
        if (m_elapsed < m_period)
            m_elapsed -= m_period;
        else
            m_elapsed %= m_period;
    } else {
        m_elapsed = m_period;
        m_destroyed = true;  // the parent's pass deletes it after the callback
    }
    RValue result;
    SetReal(&result, 0.0);
    {
        InCallbackGuard guard(m_inCallback);
        try {
            CallMethodValue(g_pGlobalObject, g_pGlobalObject, &result, m_argumentCount, &m_callback,
                            m_argumentPointers);
        } catch (...) {
            ReleaseValue(&result);
            throw;
        }
    }
    ReleaseValue(&result);
}

// ---- the trees ------------------------------------------------------------------------------

int32_t TimeSource_Count()
{
    return g_TimeSourceRoot0.CountDescendants() + g_TimeSourceRoot1.CountDescendants() +
           g_TimeSourceRoot2.CountDescendants();
}

namespace {
TimeSourceClock g_TimeSourceClock = Timing_Time;
int64_t g_LastFrameTime = 0;
bool g_HaveLastFrameTime = false;
} // namespace

void TimeSource_DeleteAll()
{
    g_TimeSourceRoot0.RemoveChild(&g_TimeSourceRoot0);
    g_TimeSourceRoot1.RemoveChild(&g_TimeSourceRoot1);
    g_TimeSourceRoot2.RemoveChild(&g_TimeSourceRoot2);
    g_TimeSourceRoot0.m_pending = 0;
    g_TimeSourceRoot1.m_pending = 0;
    g_TimeSourceRoot2.m_pending = 0;
    g_TimeSourceRoot1.m_state = TIMESOURCE_STATE_ACTIVE;
    g_NextTimeSourceId = 3;
    g_SourceIdsClash = false;
    g_HaveLastFrameTime = false;
}

void TimeSource_SetClock(TimeSourceClock clock)
{
    g_TimeSourceClock = clock != nullptr ? clock : Timing_Time;
    g_HaveLastFrameTime = false;
}

void TimeSource_FrameTick()
{
    const int64_t now = g_TimeSourceClock();
    const int64_t delta = g_HaveLastFrameTime ? now - g_LastFrameTime : 0;
    g_LastFrameTime = now;
    g_HaveLastFrameTime = true;
    g_TimeSourceRoot0.Tick(delta);
    g_TimeSourceRoot2.Tick(delta);
}

void TimeSource_StepPhase(int64_t deltaTime)
{
    g_TimeSourceRoot0.DistributeTick();
    g_TimeSourceRoot2.DistributeTick();
    g_TimeSourceRoot1.Tick(deltaTime);
    g_TimeSourceRoot1.DistributeTick();
    g_TimeSourceRoot0.UpdateChildren();
    g_TimeSourceRoot2.UpdateChildren();
    g_TimeSourceRoot1.UpdateChildren();
}
