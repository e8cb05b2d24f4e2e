#include "sequence/TimeSource.h"

#include <algorithm>
#include <cmath>
#include <memory>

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
    while (!m_children.empty()) {
        CConfigurableTimeSource* last = m_children.back();
        m_children.pop_back();
        delete last;
    }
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
    for (CConfigurableTimeSource* child : m_children) {
        if (CConfigurableTimeSource* found = child->FindSourceInCallback())
            return found;
    }
    return nullptr;
}

void CTimeSource::MarkDestroyed(bool recursive)
{
    if (!recursive)
        return;
    for (CConfigurableTimeSource* child : m_children)
        child->MarkDestroyed(true);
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
    const std::vector<CConfigurableTimeSource*> copy = m_children;
    for (CConfigurableTimeSource* child : copy) {
        if (child == nullptr || m_children.empty() || !HasChild(child))
            continue;
        if (child->m_destroyed) {
            RemoveChild(child);
            continue;
        }
        if (child->m_state == TIMESOURCE_STATE_ACTIVE && child->IsDue())
            child->Expire();
        // The callback may have destroyed the child's parent chain only by
        // marking (deletion waits while a callback runs), so the child is
        // still in this list here.
        child->UpdateChildren();
        if (child->m_destroyed)
            RemoveChild(child);
    }
}

CTimeSource* CTimeSource::FindById(int32_t id)
{
    if (m_id == id)
        return this;
    for (CConfigurableTimeSource* child : m_children) {
        if (CTimeSource* found = child->FindById(id))
            return found;
    }
    return nullptr;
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
    for (const CConfigurableTimeSource* child : m_children)
        n += 1 + child->CountDescendants();
    return n;
}

// ---- CStatefulTimeSource --------------------------------------------------------------------

CStatefulTimeSource::CStatefulTimeSource(int32_t kind, int32_t id, int32_t state) : CTimeSource(kind, id), m_state(state)
{
}

void CStatefulTimeSource::Start()
{
    SetState(TIMESOURCE_STATE_ACTIVE);
}

void CStatefulTimeSource::SetState(int32_t state)
{
    m_state = state;
    for (CConfigurableTimeSource* child : m_children)
        child->SetState(state);
}

void CStatefulTimeSource::Pause()
{
    if (m_state == TIMESOURCE_STATE_ACTIVE)
        m_state = TIMESOURCE_STATE_PAUSED;
    for (CConfigurableTimeSource* child : m_children)
        child->Pause();
}

void CStatefulTimeSource::Resume()
{
    if (m_state == TIMESOURCE_STATE_PAUSED)
        m_state = TIMESOURCE_STATE_ACTIVE;
    for (CConfigurableTimeSource* child : m_children)
        child->Resume();
}

// ---- CConfigurableTimeSource ----------------------------------------------------------------

CConfigurableTimeSource::CConfigurableTimeSource(CTimeSource* parent)
    : CStatefulTimeSource(TIMESOURCE_KIND_CONFIGURABLE, TimeSource_NextId(), TIMESOURCE_STATE_INITIAL),
      m_parent(parent)
{
    SetUnset(&m_callback);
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
    m_pending = delta;
    if (m_state == TIMESOURCE_STATE_ACTIVE)
        m_elapsed += m_units == TIMESOURCE_UNITS_FRAMES ? 1 : delta;
    for (size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->Tick(delta);
}

CConfigurableTimeSource* CConfigurableTimeSource::FindSourceInCallback()
{
    if (m_inCallback)
        return this;
    return CTimeSource::FindSourceInCallback();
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
    if (m_state != TIMESOURCE_STATE_INITIAL && m_remaining != 0) {
        m_state = TIMESOURCE_STATE_STOPPED;
        m_elapsed = 0;
    }
    for (CConfigurableTimeSource* child : m_children)
        child->Stop();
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
