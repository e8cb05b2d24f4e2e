/*
 * Binds the time-source built-ins to the script runtime and implements the cores behind them. Each
 * built-in checks its argument count, resolves the id through TimeSource_Find, which searches the
 * trees of roots 0 and 1 and hides sources marked destroyed, and narrows the source to the view
 * its kind allows. It then either calls that object or writes a console error. Creation builds the
 * source first and links it under its parent only if the script error flag stayed clear during
 * construction. call_later sources live under root 2 and can be found only through call_cancel.
 */
#include "sequence/Function_TimeSource.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "script/Code_Array.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "sequence/TimeSource.h"
#include "vm/Code_Function.h"

namespace {

void IndexMessage(int32_t id)
{
    ConsolePrintf("Error: Index %d does not correspond to an existing time source\n", id);
}

// The two root kinds are the built-in sources that scripts may not stop, reset, reconfigure or
// destroy.
bool IsRoot(const CTimeSource* s)
{
    return s->m_kind == TIMESOURCE_KIND_STATELESS_ROOT || s->m_kind == TIMESOURCE_KIND_STATEFUL_ROOT;
}

CConfigurableTimeSource* AsConfigurable(CTimeSource* s)
{
    // Every non-root source is treated as configurable, so this cast holds only as long as each
    // non-root kind derives from CConfigurableTimeSource.
    return s != nullptr && !IsRoot(s) ? static_cast<CConfigurableTimeSource*>(s) : nullptr;
}

CStatefulTimeSource* AsStateful(CTimeSource* s)
{
    // Everything except the stateless root has a state, so the stateful root can be started,
    // paused and resumed but not stopped or reset.
    return s != nullptr && s->m_kind != TIMESOURCE_KIND_STATELESS_ROOT ? static_cast<CStatefulTimeSource*>(s)
                                                                        : nullptr;
}

// Deletes a source at once, or marks it when a callback of its subtree is
// running (the expiry pass deletes it afterwards).
void RemoveOrMark(CTimeSource* s, bool recursive)
{
    // A root gives null here and skips the callback check.
    CConfigurableTimeSource* c = AsConfigurable(s);
    // While the source's own callback is running, deleting it would pull it out from under that
    // call, so it is only flagged.
    if (c != nullptr && c->m_inCallback && !recursive) {
        c->MarkDestroyed(false);
        return;
    }
    // The parent's RemoveChild unlinks the source.
    s->GetParent()->RemoveChild(s);
}

// ---- argument reading -----------------------------------------------------------------------

// The arguments of time_source_create and time_source_reconfigure; false
// when the count is wrong (the error raised where it returns).
struct CreateArgs {
    int32_t id;
    double period;
    int32_t units;
    const RValue* callback;
    const RValue* arguments;
    int64_t repetitions;
    int32_t expiryType;
};

bool ReadCreateArgs(const char* name, int argc, RValue* args, CreateArgs* out)
{
    // For example, 4 arguments give arguments null, repetitions 1 and expiry after; 7 arguments
    // fill every field.
    if (argc < 4 || argc > 7) {
        RaiseRuntimeError("%s: 4-7 arguments are required", name);
        return false;
    }
    out->id = GetArgInt32(args, 0);
    out->period = GetArgReal(args, 1);
    out->units = GetArgInt32(args, 2);
    // The callback and arguments are kept as pointers into the caller's argument array, so they
    // are valid only during this call.
    out->callback = &args[3];
    out->arguments = argc >= 5 ? &args[4] : nullptr;
    out->repetitions = argc >= 6 ? GetArgInt64(args, 5) : 1;
    out->expiryType = argc >= 7 ? GetArgInt32(args, 6) : TIMESOURCE_EXPIRY_AFTER;
    return true;
}

// A built-in with a fixed count of 1 may still be called with none through
// a method value; reading a missing argument would run off the array.
bool NeedArgs(int argc, int wanted, const char* name)
{
    if (argc >= wanted)
        return true;
    // For example, wanted 1 reads as "1 argument is required" and wanted 2 as "2 arguments are
    // required".
    RaiseRuntimeError("%s: %d argument%s required", name, wanted, wanted == 1 ? " is" : "s are");
    return false;
}

void SetResultArrayOfIds(RValue& result, const std::vector<CConfigurableTimeSource*>& children)
{
    // The result is always a new array, left empty when there are no children or when the length
    // cannot be set.
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    if (children.empty() || !Array_SetLength(array, int64_t(children.size())))
        return;
    for (size_t i = 0; i < children.size(); ++i)
        SetReal(&array->m_items[i], children[i]->m_id);
}

// ---- the built-ins --------------------------------------------------------------------------

void time_source_create(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Set first, so a bad argument count still returns -1.
    SetResultReal(result, -1.0);
    CreateArgs a;
    if (!ReadCreateArgs("time_source_create", argc, args, &a))
        return;
    SetResultReal(result, TimeSource_Create(a.id, a.period, a.units, a.callback, a.arguments, a.repetitions,
                                            a.expiryType));
}

void time_source_destroy(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!NeedArgs(argc, 1, "time_source_destroy"))
        return;
    const int32_t id = GetArgInt32(args, 0);
    // A true second argument destroys the whole subtree; without it, a source that has children is
    // refused.
    if (argc >= 2 && GetArgBool(args, 1))
        TimeSource_DestroyTree(id);
    else
        TimeSource_Destroy(id);
}

// The time source the first argument names; null (after the message) when
// the call has no argument or names none.
CTimeSource* SourceArg(int argc, RValue* args, const char* name)
{
    if (!NeedArgs(argc, 1, name))
        return nullptr;
    // report is true, so an unknown id prints the index message before null is returned.
    return TimeSource_Find(GetArgInt32(args, 0), true);
}

void time_source_start(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    CTimeSource* s = SourceArg(argc, args, "time_source_start");
    if (s == nullptr)
        return;
    if (CStatefulTimeSource* st = AsStateful(s))
        st->Start();
    else
        ConsolePrintf("Error: Cannot change the state of a stateless built-in time source\n");
}

void time_source_stop(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    CTimeSource* s = SourceArg(argc, args, "time_source_stop");
    if (s == nullptr)
        return;
    if (CConfigurableTimeSource* c = AsConfigurable(s))
        c->Stop();
    else
        ConsolePrintf("Error: Cannot stop a built-in time source\n");
}

void PauseOrResume(int argc, RValue* args, const char* name, bool pause)
{
    CTimeSource* s = SourceArg(argc, args, name);
    if (s == nullptr)
        return;
    CStatefulTimeSource* st = AsStateful(s);
    if (st == nullptr)
        ConsolePrintf("Error: Cannot change the state of a stateless built-in time source\n");
    else if (pause)
        st->Pause();
    else
        st->Resume();
}

void time_source_pause(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    PauseOrResume(argc, args, "time_source_pause", true);
}

void time_source_resume(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    PauseOrResume(argc, args, "time_source_resume", false);
}

void time_source_reset(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    CTimeSource* s = SourceArg(argc, args, "time_source_reset");
    if (s == nullptr)
        return;
    if (CConfigurableTimeSource* c = AsConfigurable(s))
        c->Reset();
    else
        ConsolePrintf("Error: Cannot reset a built-in time source\n");
}

// Takes the same 4 to 7 arguments as time_source_create, with the first naming the source to
// change instead of a parent.
void time_source_reconfigure(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    CreateArgs a;
    if (!ReadCreateArgs("time_source_reconfigure", argc, args, &a))
        return;
    CTimeSource* s = TimeSource_Find(a.id, true);
    if (s == nullptr)
        return;
    if (CConfigurableTimeSource* c = AsConfigurable(s))
        c->Configure(a.units, a.callback, a.arguments, a.repetitions, a.expiryType, a.period);
    else
        ConsolePrintf("Error: Cannot reset a built-in time source\n");
}

// The configurable source of argument 0, or null (message written for a
// missing id; a root gives null silently).
CConfigurableTimeSource* ConfigurableArg(int argc, RValue* args, const char* name)
{
    if (!NeedArgs(argc, 1, name))
        return nullptr;
    // A root is found but is not configurable, so it yields null without any message.
    return AsConfigurable(TimeSource_Find(GetArgInt32(args, 0), true));
}

double InUnits(const CConfigurableTimeSource* c, int64_t value)
{
    // Seconds are stored as whole microseconds: a stored 2500000 reads back as 2.5. Other units
    // return the stored count unchanged.
    return c->m_units == TIMESOURCE_UNITS_SECONDS ? double(value) / 1000000.0 : double(value);
}

void time_source_get_period(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (CConfigurableTimeSource* c = ConfigurableArg(argc, args, "time_source_get_period"))
        SetResultReal(result, InUnits(c, c->m_period));
}

void time_source_get_reps_completed(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (CConfigurableTimeSource* c = ConfigurableArg(argc, args, "time_source_get_reps_completed"))
        SetResultReal(result, double(c->m_completed));
}

void time_source_get_reps_remaining(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    CConfigurableTimeSource* c = ConfigurableArg(argc, args, "time_source_get_reps_remaining");
    // A remaining count of -1 leaves the result unset.
    if (c != nullptr && c->m_remaining != -1)
        SetResultReal(result, double(c->m_remaining));
}

void time_source_get_units(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    CConfigurableTimeSource* c = ConfigurableArg(argc, args, "time_source_get_units");
    // -1 for a root or an unknown id.
    SetResultReal(result, c != nullptr ? double(c->m_units) : -1.0);
}

void time_source_get_time_remaining(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // The difference is clamped at 0, so a source that has run past its period reports 0 rather
    // than a negative time.
    if (CConfigurableTimeSource* c = ConfigurableArg(argc, args, "time_source_get_time_remaining"))
        SetResultReal(result, InUnits(c, std::max<int64_t>(c->m_period - c->m_elapsed, 0)));
}

void time_source_get_state(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // -1 for a missing argument, an unknown id or the stateless root.
    SetResultReal(result, -1.0);
    if (!NeedArgs(argc, 1, "time_source_get_state"))
        return;
    if (CStatefulTimeSource* st = AsStateful(TimeSource_Find(GetArgInt32(args, 0), true)))
        SetResultReal(result, st->m_state);
}

void time_source_get_parent(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (CConfigurableTimeSource* c = ConfigurableArg(argc, args, "time_source_get_parent"))
        SetResultReal(result, c->m_parent->m_id);
}

void time_source_get_children(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!NeedArgs(argc, 1, "time_source_get_children"))
        return;
    // Unlike the getters, this accepts roots too and lists their direct children.
    if (CTimeSource* s = TimeSource_Find(GetArgInt32(args, 0), true))
        SetResultArrayOfIds(result, s->m_children);
}

void time_source_exists(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!NeedArgs(argc, 1, "time_source_exists"))
        return;
    // report is false, so a missing id gives false without a message; a source marked destroyed
    // also gives false.
    SetResultBool(result, TimeSource_Find(GetArgInt32(args, 0), false) != nullptr);
}

double SixtyOver(double x)
{
    // The same formula converts in both directions: 0.5 seconds gives 120 bpm, and 120 bpm gives
    // 0.5 seconds. Zero or a negative value gives infinity.
    return x > 0 ? 60.0 / x : std::numeric_limits<double>::infinity();
}

void time_seconds_to_bpm(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (NeedArgs(argc, 1, "time_seconds_to_bpm"))
        SetResultReal(result, SixtyOver(GetArgReal(args, 0)));
}

void time_bpm_to_seconds(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (NeedArgs(argc, 1, "time_bpm_to_seconds"))
        SetResultReal(result, SixtyOver(GetArgReal(args, 0)));
}

void call_later(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1.0);
    // Argument 2 is the callback and the optional argument 3 asks for a repeating call.
    if (argc < 3 || argc > 4) {
        RaiseRuntimeError("call_later: 3-4 arguments are required");
        return;
    }
    const double period = GetArgReal(args, 0);
    const int32_t units = GetArgInt32(args, 1);
    const bool loop = argc >= 4 && GetArgBool(args, 3);
    SetResultReal(result, TimeSource_CallLater(period, units, &args[2], loop));
}

void call_cancel(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (NeedArgs(argc, 1, "call_cancel"))
        TimeSource_CallCancel(GetArgInt32(args, 0));
}

// -1 marks built-ins that check their own argument count; 1 is the fixed count of the rest.
const BuiltinEntry kTimeSourceBuiltins[] = {
    {"time_source_create", time_source_create, -1},
    {"time_source_destroy", time_source_destroy, -1},
    {"time_source_start", time_source_start, 1},
    {"time_source_stop", time_source_stop, 1},
    {"time_source_pause", time_source_pause, 1},
    {"time_source_resume", time_source_resume, 1},
    {"time_source_reset", time_source_reset, 1},
    {"time_source_reconfigure", time_source_reconfigure, -1},
    {"time_source_get_period", time_source_get_period, 1},
    {"time_source_get_reps_completed", time_source_get_reps_completed, 1},
    {"time_source_get_reps_remaining", time_source_get_reps_remaining, 1},
    {"time_source_get_units", time_source_get_units, 1},
    {"time_source_get_time_remaining", time_source_get_time_remaining, 1},
    {"time_source_get_state", time_source_get_state, 1},
    {"time_source_get_parent", time_source_get_parent, 1},
    {"time_source_get_children", time_source_get_children, 1},
    {"time_source_exists", time_source_exists, 1},
    {"time_seconds_to_bpm", time_seconds_to_bpm, 1},
    {"time_bpm_to_seconds", time_bpm_to_seconds, 1},
    {"call_later", call_later, -1},
    {"call_cancel", call_cancel, 1},
};

} // namespace

void RegisterTimeSourceBuiltins()
{
    for (const BuiltinEntry& e : kTimeSourceBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}

// ---- cores ----------------------------------------------------------------------------------

CTimeSource* TimeSource_Find(int32_t id, bool report)
{
    // Root 0's tree is searched before root 1's, and root 2's tree is never searched here.
    CTimeSource* s = TimeSource_Root0()->FindById(id);
    if (s == nullptr)
        s = TimeSource_Root1()->FindById(id);
    // A source marked destroyed but not yet deleted is reported as missing.
    if (CConfigurableTimeSource* c = AsConfigurable(s); c != nullptr && c->m_destroyed)
        s = nullptr;
    if (s == nullptr && report)
        IndexMessage(id);
    return s;
}

int32_t TimeSource_Create(int32_t parentId, double period, int32_t units, const RValue* callback,
                          const RValue* arguments, int64_t repetitions, int32_t expiryType)
{
    CTimeSource* parent = TimeSource_Find(parentId, true);
    if (parent == nullptr)
        return -1;
    // The flag is cleared so that only errors raised by this constructor count, then restored
    // combined with that result so that an earlier error is not lost.
    const bool flagBefore = g_ErrorFlag;
    g_ErrorFlag = false;
    // A validation error thrown by the constructor deletes the half-built
    // source before it is linked.
    auto source = std::make_unique<CConfigurableTimeSource>(parent, units, callback, arguments, repetitions, period,
                                                            expiryType);
    const bool failed = g_ErrorFlag;
    g_ErrorFlag = flagBefore || failed;
    if (failed) {
        ConsolePrintf("Error: Failed to create the time source\n");
        return -1;
    }
    // The id is read before release() hands ownership to the parent.
    const int32_t id = source->m_id;
    parent->AddChild(source.release());
    return id;
}

void TimeSource_Destroy(int32_t id)
{
    CTimeSource* s = TimeSource_Find(id, true);
    if (s == nullptr)
        return;
    if (IsRoot(s)) {
        ConsolePrintf("Error: Cannot destroy a built-in time source\n");
        return;
    }
    // Only childless sources are removed here; a source with children needs the tree variant.
    if (!s->m_children.empty()) {
        ConsolePrintf("Error: Cannot destroy the time source (index %d) until its children have been destroyed\n",
                      id);
        return;
    }
    RemoveOrMark(s, false);
}

void TimeSource_DestroyTree(int32_t id)
{
    CTimeSource* s = TimeSource_Find(id, true);
    if (s == nullptr)
        return;
    // If any source in the subtree is inside its callback, the whole subtree is flagged instead of
    // being deleted now.
    if (s->FindSourceInCallback() != nullptr) {
        s->MarkDestroyed(true);
        return;
    }
    // No root check is made before unlinking from the parent.
    s->GetParent()->RemoveChild(s);
}

int32_t TimeSource_CallLater(double period, int32_t units, const RValue* callback, bool loop)
{
    // Every call_later source hangs under root 2, apart from the trees searched by
    // TimeSource_Find.
    CTimeSource* root2 = TimeSource_Root2();
    const bool flagBefore = g_ErrorFlag;
    g_ErrorFlag = false;
    auto source = std::make_unique<CSelfDestructingTimeSource>(root2, units, callback, loop, period);
    const bool failed = g_ErrorFlag;
    g_ErrorFlag = flagBefore || failed;
    if (failed) {
        ConsolePrintf("Error: Failed to create the time source\n");
        return -1;
    }
    const int32_t id = source->m_id;
    root2->AddChild(source.release());
    return id;
}

void TimeSource_CallCancel(int32_t id)
{
    // Only root 2's tree is searched, so an id from time_source_create is not found here and
    // prints the index message.
    CTimeSource* s = TimeSource_Root2()->FindById(id);
    if (s == nullptr) {
        IndexMessage(id);
        return;
    }
    if (IsRoot(s)) {
        ConsolePrintf("Error: Cannot destroy a built-in time source\n");
        return;
    }
    RemoveOrMark(s, false);
}
