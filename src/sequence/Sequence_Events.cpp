// Sequence events: the pending message, moment and sprite events collected
// during a step, their dispatch (broadcasts with an event_data map, moment
// functions called on the sequence instance) and the sequence objects'
// event methods.
#include <vector>

#include "containers/DS_Slots.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "script/JS_Object.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/World_Step.h"

namespace {

// Used for both sequence and sprite message events; id becomes the element_id entry of the
// broadcast event_data map.
struct PendingMessage {
    IKeyframe* key;
    int32_t id;
};
// A crossed moment keyframe and the instance its "event" method is later called on, with that
// instance as self.
struct PendingMoment {
    IKeyframe* key;
    CSequenceInstance* instance;
};

// Filled during a step by the Queue functions. The message and moment lists are emptied only by
// SequenceEvents_ClearPending; the sprite list is emptied right after its own dispatch.
std::vector<PendingMessage> g_PendingMessages;
std::vector<PendingMoment> g_PendingMoments;
std::vector<PendingMessage> g_PendingSprites;

// Calls a method member of the object with self the sequence instance.
void CallMember(VXObjectBase* holder, const char* name, CSequenceInstance* self)
{
    if (holder == nullptr)
        return;
    RValue* member = holder->FindMember(name);
    // Only a member holding a script-reference object counts as a method; any other value, or a
    // missing member, is skipped without a call.
    if (member == nullptr || ValueKind(*member) != VALUE_OBJECT || member->pObj == nullptr ||
        member->pObj->m_kind != OBJECT_KIND_SCRIPTREF)
        return;
    auto* method = static_cast<CScriptRef*>(member->pObj);
    // The method's bound self is reset to the real 0; the sequence instance is passed as self
    // through InvokeMethodObject instead.
    ReleaseValue(&method->m_boundSelf);
    SetReal(&method->m_boundSelf, 0.0);
    // The call may replace the member: hold the method meanwhile.
    RValue callee, result;
    CopyValue(&callee, member);
    SetUnset(&result);
    // The held copy is released both when the call returns and when it throws, and the exception
    // is passed on.
    try {
        InvokeMethodObject(self, &result, callee, 0, nullptr);
    } catch (...) {
        ReleaseValue(&callee);
        throw;
    }
    ReleaseValue(&callee);
    ReleaseValue(&result);
}

// Only these five type and subtype pairs map to a method name; any other pair gives null, so
// callers make no call.
const char* EventMethodName(int32_t type, int32_t subtype)
{
    if (type == 7 && subtype == 76)
        return "event_broadcast_message";
    if (type == 7 && subtype == 75)
        return "event_async_system";
    if (type == 3 && subtype == 0)
        return "event_step";
    if (type == 3 && subtype == 1)
        return "event_step_begin";
    if (type == 3 && subtype == 2)
        return "event_step_end";
    return nullptr;
}

// The crossed keyframes of a store, walked one index at a time.
template <typename Append>
void QueueCrossed(IKeyframeStore* store, int32_t loopMode, bool wrapped, float e, float length, float from, float to,
                  float direction, Append append)
{
    if (store == nullptr || store->GetKeyframeCount() == 0)
        return;
    int32_t first[2], last[2];
    // The rate e is passed as its reciprocal, with 0 when e is 0. Up to two index ranges come
    // back, and a range whose first index is below 0 is skipped.
    if (!store->FindCrossedKeyframes(loopMode, first, last, true, wrapped, e != 0 ? 1.0f / e : 0.0f, length, from,
                                     to, direction))
        return;
    for (int r = 0; r < 2; ++r) {
        if (first[r] < 0)
            continue;
        // Each range is walked inclusively in either direction; for example, first 5 and last 3
        // queue keys 5, 4 and 3.
        const int32_t step = first[r] <= last[r] ? 1 : -1;
        for (int32_t k = first[r];; k += step) {
            append(store->KeyAt(k));
            if (k == last[r])
                break;
        }
    }
}

// Step rate of an instance: frames per update times its speed scale, and its
// direction, both turned when the rate is negative.
void Rate(const CSequenceInstance* inst, const CSequence* s, double fps, float* e, float* d)
{
    // With speed type 0 the speed is per second and is divided by fps: 30 at 60 fps gives 0.5 per
    // update. A speed scale of 0 is treated as 1. A negative rate such as -0.5 with direction 1
    // becomes 0.5 with direction -1.
    float rate = s->m_playbackSpeed;
    if (s->m_playbackSpeedType == 0)
        rate = float(double(s->m_playbackSpeed) / fps);
    *e = inst->speedScale != 0 ? rate * inst->speedScale : rate;
    *d = inst->headDirection;
    if (*e < 0) {
        *e = -*e;
        *d = -*d;
    }
}

// The ds map id of the event_data being broadcast, or -1 outside a dispatch; read through
// SequenceEvents_EventData.
int32_t g_EventData = -1;

void Dispatch(CRoom* room, std::vector<PendingMessage>& list, const char* eventType)
{
    // The size is read on every pass, so entries queued while a broadcast runs are dispatched in
    // the same call. The key and id are copied first, before the vector can grow.
    for (size_t i = 0; i < list.size(); ++i) {
        IKeyframe* key = list[i].key;
        const int32_t id = list[i].id;
        if (key == nullptr)
            continue;
        CMessageEventKey* datum = nullptr;
        // Only the first channel's datum is read.
        for (auto& slot : *key->m_channels) {
            datum = static_cast<CMessageEventKey*>(slot.value);
            break;
        }
        for (int32_t m = 0; datum != nullptr && m < datum->m_eventCount; ++m) {
            static const char* const kKeys[] = {"event_type", "element_id", "message"};
            // event_type and message are strings and element_id is a real. A null message string
            // is sent as an empty string.
            const double reals[] = {0, double(id), 0};
            const char* message = datum->m_events[m] != nullptr ? datum->m_events[m] : "";
            const char* strings[] = {eventType, nullptr, message};
            g_EventData = DsMap_CreateFromPairs(3, kKeys, reals, strings);
            // The broadcast goes first to the room's sequence elements and then to the listed
            // instances. Both can read the map through g_EventData.
            SequenceManager_CallEventOnElements(room, 7, 76);
            HandleOtherEventOnListed(76);
            // The map is destroyed under the ds mutex unless g_EventData was set below 0 during
            // the broadcast.
            if (g_EventData >= 0) {
                DsMutexLock();
                DsMapDestroy(g_EventData);
                DsMutexUnlock();
            }
            g_EventData = -1;
        }
    }
}

} // namespace

int32_t SequenceEvents_EventData()
{
    return g_EventData;
}

void SequenceEvents_ClearPending()
{
    // The sprite queue is left alone here.
    g_PendingMessages.clear();
    g_PendingMoments.clear();
}

int32_t SequenceEvents_PendingMessages()
{
    return int32_t(g_PendingMessages.size());
}

int32_t SequenceEvents_PendingMoments()
{
    return int32_t(g_PendingMoments.size());
}

int32_t SequenceEvents_PendingSprites()
{
    return int32_t(g_PendingSprites.size());
}

void QueueMessageEvents(CSequenceInstance* inst, CSequence* s, int32_t elementId, double fps)
{
    if (inst == nullptr || s == nullptr)
        return;
    float e, d;
    Rate(inst, s, fps, &e, &d);
    // Each key crossed between the previous and current head positions is queued with the element
    // id it is broadcast for.
    QueueCrossed(s->m_messageEventKeyframes, s->m_loopmode, inst->wrapped, e, s->m_length,
                 inst->previousHeadPosition, inst->headPosition, d,
                 [&](IKeyframe* key) { g_PendingMessages.push_back({key, elementId}); });
}

void QueueMomentEvents(CSequenceInstance* inst, CSequence* s, double fps)
{
    if (inst == nullptr || s == nullptr)
        return;
    float e, d;
    Rate(inst, s, fps, &e, &d);
    QueueCrossed(s->m_momentKeyframes, s->m_loopmode, inst->wrapped, e, s->m_length, inst->previousHeadPosition,
                 inst->headPosition, d, [&](IKeyframe* key) { g_PendingMoments.push_back({key, inst}); });
}

void QueueSpriteMessageEvents(CSequence* s, int32_t id, double fps, float speedScale, float direction,
                              float previous, float position)
{
    if (s == nullptr)
        return;
    // The same rate rule as Rate, but taken from the caller's speed scale and direction, and
    // always passed as not wrapped.
    float rate = s->m_playbackSpeed;
    if (s->m_playbackSpeedType == 0)
        rate = float(double(s->m_playbackSpeed) / fps);
    float e = speedScale != 0 ? rate * speedScale : rate;
    if (e < 0) {
        e = -e;
        direction = -direction;
    }
    QueueCrossed(s->m_messageEventKeyframes, s->m_loopmode, false, e, s->m_length, previous, position, direction,
                 [&](IKeyframe* key) { g_PendingSprites.push_back({key, id}); });
}

void DispatchSequenceMessageEvents(CRoom* room)
{
    Dispatch(room, g_PendingMessages, "sequence event");
}

void DispatchSpriteMessageEvents(CRoom* room)
{
    Dispatch(room, g_PendingSprites, "sprite event");
    g_PendingSprites.clear();
}

void DispatchSequenceMomentEvents()
{
    for (size_t i = 0; i < g_PendingMoments.size(); ++i) {
        // Copied by value, so a moment function that queues more moments cannot leave this entry
        // dangling.
        const PendingMoment p = g_PendingMoments[i];
        if (p.key == nullptr || p.instance == nullptr)
            continue;
        for (auto& slot : *p.key->m_channels) {
            CallMember(slot.value, "event", p.instance);
            break;
        }
    }
}

void SequenceManager_CallEventOnElements(CRoom* room, int32_t type, int32_t subtype)
{
    const char* name = EventMethodName(type, subtype);
    if (room == nullptr || name == nullptr)
        return;
    // The id list is copied, so event methods that add or remove sequence elements do not disturb
    // this walk.
    const std::vector<int32_t> ids = room->m_sequenceElementIds;
    for (int32_t id : ids) {
        CLayerElement* found = Layer_FindElement(room, id, nullptr);
        if (found == nullptr || found->kind != LAYER_ELEMENT_SEQUENCE)
            continue;
        CSequenceInstance* inst =
            g_SequenceManager.GetInstance(static_cast<CLayerSequenceElement*>(found)->instanceIndex);
        // Paused or finished instances get no event calls.
        if (inst == nullptr || inst->paused || inst->finished)
            continue;
        CallMember(g_SequenceManager.GetSequence(inst->sequenceIndex), name, inst);
    }
}

void CallSequenceObjectEvent(CSequenceInstance* inst, int32_t type, int32_t subtype)
{
    if (inst == nullptr)
        return;
    // Create, destroy and clean up (types 0, 1 and 12) have their own names. Type 7 is refused
    // here and reaches sequences only through SequenceManager_CallEventOnElements.
    const char* name = type == 0    ? "event_create"
                       : type == 1  ? "event_destroy"
                       : type == 12 ? "event_clean_up"
                                    : EventMethodName(type, subtype);
    if (name == nullptr || (type == 7))
        return;
    CallMember(g_SequenceManager.GetSequence(inst->sequenceIndex), name, inst);
}
