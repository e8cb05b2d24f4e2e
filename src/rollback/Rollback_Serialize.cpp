// Writing the instance section and preference values (the byte layout is
// described in Rollback_State.h and, field by field, beside the writers).
#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"
#include "rollback/Rollback_StateFormat.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "sequence/AnimCurve.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "world/Instance_Class.h"
#include "world/With_Iterator.h"

// ---- the byte block ----------------------------------------------------------------------------

RollbackBytes::~RollbackBytes()
{
    if (data_ != nullptr)
        KILN_FREE(data_);
}

void RollbackBytes::Grow(size_t n)
{
    size_t capacity = capacity_ < 128 ? 128 : capacity_;
    while (capacity < size_ + n)
        capacity *= 2;
    auto* grown = static_cast<uint8_t*>(KILN_ALLOC(capacity, false));
    if (size_ > 0)
        memcpy(grown, data_, size_);
    if (data_ != nullptr)
        KILN_FREE(data_);
    data_ = grown;
    capacity_ = capacity;
}

void RollbackBytes::String(const char* text, size_t length)
{
    Put(text, length);
    U8(0);
}

// ---- shared pieces of the format ---------------------------------------------------------------

int32_t RollbackFormat_ConstructorIndex(VXObjectBase* object)
{
    VXObjectBase* prototype = object->m_prototype;
    if (prototype == nullptr || object->m_class == nullptr || prototype == GenericObject_Prototype())
        return -1;
    const int32_t index = FindScriptIndex(object->m_class);
    CScript* script = index >= 0 ? GetScript(index) : nullptr;
    if (script == nullptr || script->m_pCode == nullptr || script->m_pCode->m_pStatics != prototype)
        return -1;
    return index + 100000;
}

void RollbackFormat_SortedVariables(VXObjectBase* object, std::vector<std::pair<int32_t, RValue*>>& out)
{
    out.clear();
    if (object->m_pPropertyMap == nullptr)
        return;
    for (auto& entry : *object->m_pPropertyMap)
        if (ValueKind(*entry.value) != VALUE_UNSET)
            out.emplace_back(entry.key, entry.value);
    // Ids are unique in a map, so any sort gives the one order; the usual
    // handful of variables sorts fastest by insertion.
    if (out.size() > 32) {
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return;
    }
    for (size_t k = 1; k < out.size(); ++k) {
        const std::pair<int32_t, RValue*> item = out[k];
        size_t j = k;
        for (; j > 0 && out[j - 1].first > item.first; --j)
            out[j] = out[j - 1];
        out[j] = item;
    }
}

// ---- the serializer ----------------------------------------------------------------------------

namespace {

class RollbackSerializer {
public:
    RollbackSerializer(RollbackBytes& out, int32_t maxDepth) : out_(out), maxDepth_(maxDepth) {}

    // The ids of the saved instances in record order (none for preferences);
    // the id -> position map is made from them when a reference first needs it.
    const std::vector<int32_t>* ids = nullptr;

    bool WriteValue(CInstance* owner, const RValue& value, int32_t depth);
    // s32 count and the (id, value) pairs, by ascending id.
    bool WriteVariables(CInstance* owner, VXObjectBase* object, int32_t depth);
    bool WriteInstance(CInstance* instance);

private:
    bool TooDeep(int32_t depth)
    {
        if (depth <= maxDepth_)
            return false;
        RaiseRuntimeError("Rollback state nests deeper than %d.", maxDepth_);
        return true;
    }
    // The tag, and the object index where one follows; true when the body
    // must follow (a first occurrence).
    bool WriteReference(CInstance* owner, VXObjectBase* object);
    bool WriteObject(CInstance* owner, VXObjectBase* object, int32_t depth);
    void WritePoint(const CCurvePoint* p)
    {
        out_.F32(p->m_x);
        out_.F32(p->m_value);
        out_.F32(p->m_handleInX);
        out_.F32(p->m_handleInY);
        out_.F32(p->m_handleOutX);
        out_.F32(p->m_handleOutY);
    }
    void WriteChannel(const CAnimCurveChannel* c)
    {
        const char* name = c->m_name != nullptr ? c->m_name : "";
        out_.String(name, strlen(name));
        out_.S32(c->m_type);
        out_.S32(c->m_iterations);
        out_.S32(static_cast<int32_t>(c->m_points.size()));
        for (const CCurvePoint* p : c->m_points)
            WritePoint(p);
    }

    const int32_t* Position(int32_t id)
    {
        if (positions_.Count() == 0)
            for (size_t k = 0; k < ids->size(); ++k)
                if (positions_.Find((*ids)[k]) == nullptr)
                    positions_.Insert((*ids)[k], static_cast<int32_t>(k));
        return positions_.Find(id);
    }

    RollbackBytes& out_;
    int32_t maxDepth_;
    Hash<int32_t, int32_t> positions_;
    Hash<VXObjectBase*, int32_t, ObjectPointerTraits> objects_;
    int32_t nextIndex_ = 0;
    // The sorted variable list of each nesting level, kept between objects
    // (a deque: deeper levels are added while shallower lists are walked).
    std::deque<std::vector<std::pair<int32_t, RValue*>>> scratch_;
};

bool RollbackSerializer::WriteReference(CInstance* owner, VXObjectBase* object)
{
    if (object == owner) {
        out_.U8(kRollbackTagOwner);
        return false;
    }
    if (const int32_t* index = objects_.Find(object)) {
        out_.U8(kRollbackTagSeen);
        out_.S32(*index);
        return false;
    }
    out_.U8(kRollbackTagFirst);
    out_.S32(nextIndex_);
    // Entered before its body, so that the body reaching it again writes tag 1.
    objects_.Insert(object, nextIndex_++);
    return true;
}

bool RollbackSerializer::WriteObject(CInstance* owner, VXObjectBase* object, int32_t depth)
{
    if (object == nullptr) {
        out_.S32(1);
        return true;
    }
    out_.S32(0);
    out_.S32(object->m_kind);
    if (object->m_kind == OBJECT_KIND_INSTANCE) {
        auto* instance = static_cast<CInstance*>(object);
        out_.S32(instance == owner ? -1 : instance->i_id);
        out_.S32(instance->i_objindex);
        return true;
    }
    if (!WriteReference(owner, object))
        return true;
    switch (object->m_kind) {
    case OBJECT_KIND_STRUCT:
        out_.S32(RollbackFormat_ConstructorIndex(object));
        break;
    case OBJECT_KIND_SCRIPTREF: {
        auto* method = static_cast<CScriptRef*>(object);
        out_.S32(Method_GetFunctionIndex(method));
        const bool hasSelf = ValueKind(method->m_boundSelf) != VALUE_UNSET;
        out_.S32(hasSelf ? 1 : 0);
        if (hasSelf && !WriteValue(owner, method->m_boundSelf, depth + 1))
            return false;
        break;
    }
    case OBJECT_KIND_ANIMCURVE: {
        auto* curve = static_cast<CAnimCurve*>(object);
        const char* name = curve->m_name != nullptr ? curve->m_name : "";
        out_.String(name, strlen(name));
        out_.S32(static_cast<int32_t>(curve->m_channels.size()));
        out_.S32(curve->m_loadedFromDataFile ? 1 : 0);
        for (const CAnimCurveChannel* c : curve->m_channels)
            WriteChannel(c);
        break;
    }
    case OBJECT_KIND_ANIMCURVECHANNEL:
        WriteChannel(static_cast<CAnimCurveChannel*>(object));
        break;
    case OBJECT_KIND_ANIMCURVEPOINT:
        WritePoint(static_cast<CCurvePoint*>(object));
        break;
    default:
        break;
    }
    return WriteVariables(owner, object, depth);
}

bool RollbackSerializer::WriteValue(CInstance* owner, const RValue& value, int32_t depth)
{
    if (TooDeep(depth))
        return false;
    const uint32_t kind = ValueKind(value);
    if (kind == VALUE_REF) {
        const int32_t id = value.v32;
        if (ids == nullptr || ids->empty()) {
            out_.U32(value.kind);
            out_.S32(id);
        } else if (const int32_t* position = Position(id)) {
            out_.U32(value.kind);
            out_.S32(*position);
        } else {
            out_.S32(VALUE_UNDEFINED);  // not saved: reads back as undefined
        }
        return true;
    }
    out_.U32(value.kind);
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        out_.F64(value.val);
        return true;
    case VALUE_STRING: {
        const RefString* s = value.pRefString;
        if (s == nullptr || s->text == nullptr)
            out_.String(kRollbackNoText, 1);
        else
            out_.String(s->text, RefString_Length(s));
        return true;
    }
    case VALUE_ARRAY: {
        RefDynamicArrayOfRValue* array = value.pArray;
        if (array == nullptr) {
            out_.U8(kRollbackTagNone);
            out_.S32(0);
            return true;
        }
        if (!WriteReference(owner, array))
            return true;
        out_.S32(array->m_length);
        for (int32_t i = 0; i < array->m_length; ++i)
            if (!WriteValue(owner, array->m_items[i], depth + 1))
                return false;
        return true;
    }
    case VALUE_PTR:
    case VALUE_INT64:
        out_.U64(static_cast<uint64_t>(value.v64));
        return true;
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        return true;
    case VALUE_OBJECT:
        return WriteObject(owner, value.pObj, depth);
    case VALUE_INT32:
        out_.S32(value.v32);
        return true;
    default:
        RaiseRuntimeError("Can't serialize RValue with kind=%d (%s).", static_cast<int32_t>(kind), KindName(value));
        return false;
    }
}

bool RollbackSerializer::WriteVariables(CInstance* owner, VXObjectBase* object, int32_t depth)
{
    if (TooDeep(depth + 1))
        return false;
    if (scratch_.size() <= size_t(depth))
        scratch_.resize(size_t(depth) + 1);
    std::vector<std::pair<int32_t, RValue*>>& variables = scratch_[size_t(depth)];
    RollbackFormat_SortedVariables(object, variables);
    out_.S32(static_cast<int32_t>(variables.size()));
    for (const auto& [id, cell] : variables) {
        out_.S32(id);
        if (!WriteValue(owner, *cell, depth + 1))
            return false;
    }
    return true;
}

bool RollbackSerializer::WriteInstance(CInstance* i)
{
    if (i->m_instFlags & IF_BBOX_DIRTY)
        i->Compute_BoundingBox(false);
    out_.U32(i->m_instFlags & ~(IF_ON_LAYER | IF_IN_TREE));
    out_.S32(i->i_objindex);
    out_.S32(i->i_spriteindex);
    const float image[9] = {i->m_sequenceFrame, i->m_unnamedFloat, i->m_playbackScale,
                            i->i_imageindex,    i->i_imagespeed,   i->i_imagescalex,
                            i->i_imagescaley,   i->i_imageangle,   i->i_imagealpha};
    out_.Put(image, sizeof image);
    out_.U32(i->i_imageblend);
    out_.S32(i->i_maskindex);
    out_.F32(i->i_depth);
    out_.F32(i->m_listDepth);
    const float motion[17] = {i->i_x,         i->i_y,         i->i_xstart,     i->i_ystart,    i->i_xprevious,
                              i->i_yprevious, i->i_direction, i->i_speed,      i->i_friction,  i->i_gravitydir,
                              i->i_gravity,   i->i_hspeed,    i->i_vspeed,     i->i_bbox[0],   i->i_bbox[2],
                              i->i_bbox[1],   i->i_bbox[3]};
    out_.Put(motion, sizeof motion);
    out_.S32((i->m_instFlags & IF_PERSISTENT) ? 1 : 0);
    out_.Put(i->i_timer, sizeof i->i_timer);
    const PathTimelineState* p = i->m_pPathTimeline;
    out_.S32(p != nullptr ? 1 : 0);
    if (p != nullptr) {
        out_.S32(p->pathIndex);
        out_.F32(p->pathPosition);
        out_.F32(p->pathPositionPrevious);
        out_.F32(p->pathSpeed);
        out_.F32(p->pathScale);
        out_.F32(p->pathOrientation);
        out_.S32(p->pathEndAction);
        out_.F32(p->pathXStart);
        out_.F32(p->pathYStart);
        out_.S32(p->timelineIndex);
        out_.F32(p->timelinePrevious);
        out_.F32(p->timelinePosition);
        out_.F32(p->timelineSpeed);
    }
    out_.S32(i->m_layerId);
    out_.S16(0);  // the mouse-over state: instances keep none here
    out_.F32(i->m_skeletonFrameCount);
    return WriteVariables(i, i, 0);
}

} // namespace

bool Rollback_IsSavedInstance(const CInstance* instance)
{
    return (instance->m_instFlags & (IF_MANAGED | IF_MARKED | IF_DEFERRED_DESTROY)) == IF_MANAGED;
}

bool Rollback_SerializeInstances(RollbackBytes& out, std::vector<int32_t>& ids)
{
    ids.clear();
    std::vector<CInstance*> saved;
    WithIterator it;
    WithIterator_Init(&it, -3, nullptr, nullptr, true);
    while (VXObjectBase* v = WithIterator_Current(&it)) {
        WithIterator_Next(&it);
        auto* instance = static_cast<CInstance*>(v);
        if (Rollback_IsSavedInstance(instance)) {
            saved.push_back(instance);
            ids.push_back(instance->i_id);
        }
    }
    RollbackSerializer serializer(out, kRollbackMaxDepth);
    serializer.ids = &ids;
    out.S32(static_cast<int32_t>(saved.size()));
    for (CInstance* instance : saved)
        if (!serializer.WriteInstance(instance))
            return false;
    return true;
}

bool Rollback_WritePreferenceValue(const RValue& value, RollbackBytes& out, const char* builtin)
{
    const size_t start = out.Size();
    RollbackSerializer serializer(out, kRollbackPrefsMaxDepth);
    if (!serializer.WriteValue(nullptr, value, 0))
        return false;
    const int32_t size = static_cast<int32_t>(out.Size() - start);
    if (size > static_cast<int32_t>(kRollbackPrefsMaxBytes)) {
        if (builtin != nullptr)
            RaiseRuntimeError("%s: the preferences take %d bytes, at most %d are allowed.", builtin, size,
                              static_cast<int32_t>(kRollbackPrefsMaxBytes));
        else
            RaiseRuntimeError("Player preferences take %d bytes; at most %d are allowed.", size,
                              static_cast<int32_t>(kRollbackPrefsMaxBytes));
        return false;
    }
    return true;
}
