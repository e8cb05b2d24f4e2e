// The state differ: two saved frames read into detached instances and
// compared field by field and value by value, every difference printed on the
// console with a label naming where it lies. It changes nothing in the world.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/Support_Console.h"
#include "rollback/Rollback_StateFormat.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "sequence/AnimCurve.h"
#include "vm/Code_Variable.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"

// Holds the addresses of every array and object already compared; entries pile up for the life of
// the object, and nothing in this file ever removes one.
struct RollbackVisited {
    std::unordered_set<const void*> seen;
};

// Heap-allocates an empty visited set; the caller owns it and must release it with
// RollbackVisited_Free.
RollbackVisited* RollbackVisited_New()
{
    return new RollbackVisited();
}

// Deletes the set passed in; deleting a null pointer does nothing.
void RollbackVisited_Free(RollbackVisited* visited)
{
    delete visited;
}

namespace {

// Detached instances freed however the comparison ends (a value it cannot
// compare raises).
struct DetachedList {
    // Filled by RollbackFormat_ReadDetached in Rollback_DiffStates; the destructor passes the
    // whole vector back to Rollback_FreeDetachedInstances.
    std::vector<CInstance*> instances;
    ~DetachedList() { Rollback_FreeDetachedInstances(instances); }
};

// Uses == rather than != so that NaN never equals anything, while 0.0 and -0.0 still count as
// equal.
bool FloatsDiffer(float a, float b)
{
    return !(a == b);  // NaN on either side differs
}

int32_t TruncatedInt(double v)
{
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Prints one console line per differing pair, tagged with the instance position and object name,
// and prints nothing when the pair matches.
struct Printer {
    int32_t position;
    const char* name;

    // Compares the full 64-bit values but narrows each one to int32_t for printing.
    void Int(const char* label, int64_t a, int64_t b) const
    {
        if (a != b)
            g_pConsole->Output("Instance %d (%s) diff in %s: %d %d\n", position, name, label, int32_t(a), int32_t(b));
    }
    void Unsigned(const char* label, uint32_t a, uint32_t b) const
    {
        if (a != b)
            g_pConsole->Output("Instance %d (%s) diff in %s: %u %u\n", position, name, label, a, b);
    }
    void Float(const char* label, float a, float b) const
    {
        if (FloatsDiffer(a, b))
            g_pConsole->Output("Instance %d (%s) diff in %s: %f %f\n", position, name, label, double(a), double(b));
    }
    // A null string counts as empty, so null against "" is reported as no difference.
    void Text(const char* label, const char* a, const char* b) const
    {
        a = a != nullptr ? a : "";
        b = b != nullptr ? b : "";
        if (strcmp(a, b) != 0)
            g_pConsole->Output("Instance %d (%s) diff in %s: %s %s\n", position, name, label, a, b);
    }
};

// True only when the property map holds at least one entry, so an empty map counts the same as
// having no variables.
bool HasVariables(VXObjectBase* object)
{
    return object->m_pPropertyMap.Count() > 0;
}

// All six coordinates share one label, so a line only tells which point differs, not which
// coordinate.
void DiffPoint(const Printer& p, const std::string& label, const CCurvePoint* a, const CCurvePoint* b)
{
    const char* l = label.c_str();
    p.Float(l, a->m_x, b->m_x);
    p.Float(l, a->m_value, b->m_value);
    p.Float(l, a->m_handleInX, b->m_handleInX);
    p.Float(l, a->m_handleInY, b->m_handleInY);
    p.Float(l, a->m_handleOutX, b->m_handleOutX);
    p.Float(l, a->m_handleOutY, b->m_handleOutY);
}

// Points are compared pairwise up to the shorter list; a length mismatch is reported once and any
// extra points are left unchecked.
void DiffChannel(const Printer& p, const std::string& label, const CAnimCurveChannel* a, const CAnimCurveChannel* b)
{
    const char* l = label.c_str();
    p.Text(l, a->m_name, b->m_name);
    p.Int(l, a->m_type, b->m_type);
    p.Int(l, a->m_iterations, b->m_iterations);
    p.Int(l, int64_t(a->m_points.size()), int64_t(b->m_points.size()));
    for (size_t k = 0; k < a->m_points.size() && k < b->m_points.size(); ++k)
        DiffPoint(p, label + ".points[" + std::to_string(k) + "]", a->m_points[k], b->m_points[k]);
}

// Compares two instances that sit at the same position in their deserialized lists, working
// through fixed fields, motion, bounding box, timers, path and timeline state, and finally the
// variable map.
void DiffInstances(RollbackVisited* visited, int32_t position, CInstance* a, CInstance* b)
{
    // The object name comes from the first instance's object index, even when the second instance
    // has a different one.
    const Printer p{position, Object_GetName(a->i_objindex)};
    p.Unsigned("m_Instflags", a->m_instFlags, b->m_instFlags);
    p.Int("i_objectindex", a->i_objindex, b->i_objindex);
    p.Int("i_spriteindex", a->i_spriteindex, b->i_spriteindex);
    p.Float("i_sequencePos", a->m_sequenceFrame, b->m_sequenceFrame);
    p.Float("i_lastSequencePos", a->m_unnamedFloat, b->m_unnamedFloat);
    p.Float("i_sequenceDir", a->m_playbackScale, b->m_playbackScale);
    p.Float("i_imageindex", a->i_imageindex, b->i_imageindex);
    p.Float("i_imagespeed", a->i_imagespeed, b->i_imagespeed);
    p.Float("i_imagescalex", a->i_imagescalex, b->i_imagescalex);
    p.Float("i_imagescaley", a->i_imagescaley, b->i_imagescaley);
    p.Float("i_imageangle", a->i_imageangle, b->i_imageangle);
    p.Float("i_imagealpha", a->i_imagealpha, b->i_imagealpha);
    p.Unsigned("i_imageblend", a->i_imageblend, b->i_imageblend);
    p.Int("i_maskindex", a->i_maskindex, b->i_maskindex);
    p.Float("i_depth", a->i_depth, b->i_depth);
    p.Float("i_currentdepth", a->m_listDepth, b->m_listDepth);
    // Table of pointers to float members, so that each motion field is compared by the single loop
    // below.
    struct FloatField {
        const char* label;
        float CInstance::*field;
    } const motion[] = {{"i_x", &CInstance::i_x},
                        {"i_y", &CInstance::i_y},
                        {"i_xstart", &CInstance::i_xstart},
                        {"i_ystart", &CInstance::i_ystart},
                        {"i_xprevious", &CInstance::i_xprevious},
                        {"i_yprevious", &CInstance::i_yprevious},
                        {"i_direction", &CInstance::i_direction},
                        {"i_speed", &CInstance::i_speed},
                        {"i_friction", &CInstance::i_friction},
                        {"i_gravitydir", &CInstance::i_gravitydir},
                        {"i_gravity", &CInstance::i_gravity},
                        {"i_hspeed", &CInstance::i_hspeed},
                        {"i_vspeed", &CInstance::i_vspeed}};
    for (const FloatField& f : motion)
        p.Float(f.label, a->*f.field, b->*f.field);
    // Labels follow the array layout: index 0 is left, 2 is right, 1 is top and 3 is bottom.
    p.Float("i_bbox.left", a->i_bbox[0], b->i_bbox[0]);
    p.Float("i_bbox.right", a->i_bbox[2], b->i_bbox[2]);
    p.Float("i_bbox.top", a->i_bbox[1], b->i_bbox[1]);
    p.Float("i_bbox.bottom", a->i_bbox[3], b->i_bbox[3]);
    // Reduces the persistent flag to 0 or 1, so this bit is reported separately from the full
    // flags word above.
    p.Int("persistent", (a->m_instFlags & IF_PERSISTENT) ? 1 : 0, (b->m_instFlags & IF_PERSISTENT) ? 1 : 0);
    // All twelve timers print under the same label "timer[]" with no index.
    for (int k = 0; k < 12; ++k)
        p.Int("timer[]", a->i_timer[k], b->i_timer[k]);
    const PathTimelineState* pa = a->m_pPathTimeline;
    const PathTimelineState* pb = b->m_pPathTimeline;
    // Field comparison needs both path states; if both are null nothing is printed, and if only
    // one exists only its presence is reported.
    if (pa != nullptr && pb != nullptr) {
        p.Int("pPath->i_pathindex", pa->pathIndex, pb->pathIndex);
        p.Float("pPath->i_pathposition", pa->pathPosition, pb->pathPosition);
        p.Float("pPath->i_pathpositionprevious", pa->pathPositionPrevious, pb->pathPositionPrevious);
        p.Float("pPath->i_pathspeed", pa->pathSpeed, pb->pathSpeed);
        p.Float("pPath->i_pathscale", pa->pathScale, pb->pathScale);
        p.Float("pPath->i_pathorientation", pa->pathOrientation, pb->pathOrientation);
        p.Int("pPath->i_pathend", pa->pathEndAction, pb->pathEndAction);
        p.Float("pPath->i_pathxstart", pa->pathXStart, pb->pathXStart);
        p.Float("pPath->i_pathystart", pa->pathYStart, pb->pathYStart);
        p.Int("pPath->i_timelineindex", pa->timelineIndex, pb->timelineIndex);
        p.Float("pPath->i_timelineprevposition", pa->timelinePrevious, pb->timelinePrevious);
        p.Float("pPath->i_timelineposition", pa->timelinePosition, pb->timelinePosition);
        p.Float("pPath->i_timelinespeed", pa->timelineSpeed, pb->timelineSpeed);
    } else if ((pa != nullptr) != (pb != nullptr)) {
        g_pConsole->Output("Diff in paths %d: orig path exists: %d rollback path exists: %d\n", position,
                           pa != nullptr ? 1 : 0, pb != nullptr ? 1 : 0);
    }
    p.Int("m_nLayerID", a->m_layerId, b->m_layerId);
    p.Int("m_nMouseOver", 0, 0);
    p.Float("i_lastImageNumber", a->m_skeletonFrameCount, b->m_skeletonFrameCount);
    // Variables are compared only when both sides have entries; when exactly one side has any,
    // presence is printed as 1 or 0 instead.
    const bool va = HasVariables(a), vb = HasVariables(b);
    if (va && vb)
        Rollback_DiffVariableMaps(visited, position, p.name, "varMap", a, b);
    else if (va != vb)
        g_pConsole->Output("Diff in varMaps [%d]: orig varMap exists: %u rollback varMap exists: %u\n", position,
                           va ? 1u : 0u, vb ? 1u : 0u);
}

} // namespace

// Walks both property maps in iteration order, pairing the nth entry of one with the nth of the
// other, so identical contents stored in a different order show up as key mismatches.
void Rollback_DiffVariableMaps(RollbackVisited* visited, int32_t position, const char* objectName, const char* label,
                               VXObjectBase* base, VXObjectBase* rollback)
{
    CPropertyMap* ma = base->m_pPropertyMap;
    CPropertyMap* mb = rollback->m_pPropertyMap;
    // If either map pointer is null, the function returns without printing anything.
    if (ma == nullptr || mb == nullptr)
        return;
    auto ia = ma->begin(), ea = ma->end();
    auto ib = mb->begin(), eb = mb->end();
    // Recorded before the loop moves ia forward, because afterwards ia no longer shows whether the
    // base map started empty.
    const bool baseHadEntries = ia != ea;
    for (; ia != ea && ib != eb; ++ia, ++ib) {
        const std::string name = std::string(label) + "." + Variable_GetName(ia->key);
        // Values are compared only for matching keys; when the keys differ, both ids are printed
        // and the walk goes on to the next pair.
        if (ia->key == ib->key)
            Rollback_DiffValues(visited, position, objectName, name.c_str(), ia->value, ib->value);
        else
            g_pConsole->Output("Instance %d (%s) diff in variable ids %s: %d %d\n", position, objectName,
                               name.c_str(), ia->key, ib->key);
    }
    // Printed when one map runs out first, but only if the base map had entries: a base with no
    // entries against a rollback map with two prints nothing.
    if ((ia != ea || ib != eb) && baseHadEntries)
        g_pConsole->Output("Diff in number of hashmap elements [%d]: orig iter state: %u rollback iter state: %u\n",
                           position, ia != ea ? 1u : 0u, ib != eb ? 1u : 0u);
}

// Compares two values recursively and switches on the first value's kind; when the second value's
// kind differs, its pointer or string is treated as null where that matters.
void Rollback_DiffValues(RollbackVisited* visited, int32_t position, const char* objectName, const char* label,
                         const RValue* a, const RValue* b)
{
    const Printer p{position, objectName};
    const uint32_t kind = ValueKind(*a);
    const uint32_t kindB = ValueKind(*b);
    // The raw kind fields are compared here only to report a mismatch, and comparison then goes on
    // using the first value's kind.
    if (a->kind != b->kind)
        g_pConsole->Output("Instance %d (%s) diff in kind of rvalues of %s: %d %d\n", position, objectName, label,
                           int32_t(a->kind), int32_t(b->kind));
    // Arrays and objects are compared once: sharing and cycles stop here.
    if (kind == VALUE_ARRAY || kind == VALUE_OBJECT) {
        const void* pa = a->ptr;
        const void* pb = kindB == VALUE_ARRAY || kindB == VALUE_OBJECT ? b->ptr : nullptr;
        // Both pointers are marked before recursing, so an array that contains itself stops on its
        // second visit when both sides are already seen.
        const bool seenA = pa != nullptr && visited->seen.count(pa) > 0;
        const bool seenB = pb != nullptr && visited->seen.count(pb) > 0;
        if (seenA && seenB)
            return;
        // If one side was seen and the other was not, one graph shares a node that the other does
        // not; this is reported and the subtree is skipped.
        if (seenA != seenB) {
            g_pConsole->Output(
                "Instance %d (%s) diff in graph structure: orig instance seen: %u rollback instance seens: %u\n",
                position, objectName, seenA ? 1u : 0u, seenB ? 1u : 0u);
            return;
        }
        if (pa != nullptr)
            visited->seen.insert(pa);
        if (pb != nullptr)
            visited->seen.insert(pb);
    }
    switch (kind) {
    case VALUE_REAL:
        // Both reals are narrowed to float before comparing, so doubles that differ only beyond
        // float precision compare equal.
        p.Float(label, float(a->val), float(b->val));
        return;
    case VALUE_STRING: {
        const char* ta = a->pRefString != nullptr ? a->pRefString->text : nullptr;
        // A second value that is not a string gives null, which Text treats as empty.
        const char* tb = kindB == VALUE_STRING && b->pRefString != nullptr ? b->pRefString->text : nullptr;
        p.Text(label, ta, tb);
        return;
    }
    case VALUE_ARRAY: {
        RefDynamicArrayOfRValue* x = a->pArray;
        RefDynamicArrayOfRValue* y = kindB == VALUE_ARRAY ? b->pArray : nullptr;
        // A null array on either side prints presence only when exactly one side is null, and no
        // elements are compared.
        if (x == nullptr || y == nullptr) {
            if (x != y)
                g_pConsole->Output("Instance %d (%s) diff in %s arrays: %d %d\n", position, objectName, label,
                                   x != nullptr ? 1 : 0, y != nullptr ? 1 : 0);
            return;
        }
        // Arrays of different lengths report only their lengths; elements are compared only when
        // the lengths are equal.
        if (x->m_length != y->m_length) {
            g_pConsole->Output("Instance %d (%s) diff in %s array lengths: %d %d\n", position, objectName, label,
                               x->m_length, y->m_length);
            return;
        }
        for (int32_t k = 0; k < x->m_length; ++k) {
            // The element label grows with each level, for example "varMap.a[2][0]".
            const std::string item = std::string(label) + "[" + std::to_string(k) + "]";
            Rollback_DiffValues(visited, position, objectName, item.c_str(), &x->m_items[k], &y->m_items[k]);
        }
        return;
    }
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
        // These kinds are compared as raw 64-bit payloads, so pointers count as equal only when
        // their addresses match.
        if (a->v64 != b->v64)
            g_pConsole->Output("Instance %d (%s) diff in %s: %lu %lu\n", position, objectName, label,
                               static_cast<unsigned long>(a->v64), static_cast<unsigned long>(b->v64));
        return;
    // Undefined and null carry no payload to compare beyond the kind check above.
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        return;
    case VALUE_OBJECT: {
        VXObjectBase* x = a->pObj;
        VXObjectBase* y = kindB == VALUE_OBJECT ? b->pObj : nullptr;
        if (x == nullptr || y == nullptr) {
            if (x != y)
                g_pConsole->Output("Instance %d (%s) diff in %s ojbs: %d %d\n", position, objectName, label,
                                   x != nullptr ? 1 : 0, y != nullptr ? 1 : 0);
            return;
        }
        // Objects of different kinds report only their kinds, and neither their contents nor their
        // variables are compared.
        if (x->m_kind != y->m_kind) {
            g_pConsole->Output("Instance %d (%s) diff in %s kind: %u %u\n", position, objectName, label,
                               uint32_t(x->m_kind), uint32_t(y->m_kind));
            return;
        }
        switch (x->m_kind) {
        case OBJECT_KIND_SCRIPTREF:
            // A script reference is compared through its bound self value, with the same label.
            Rollback_DiffValues(visited, position, objectName, label, &static_cast<CScriptRef*>(x)->m_boundSelf,
                                &static_cast<CScriptRef*>(y)->m_boundSelf);
            break;
        case OBJECT_KIND_ANIMCURVE: {
            auto* cx = static_cast<CAnimCurve*>(x);
            auto* cy = static_cast<CAnimCurve*>(y);
            p.Text(label, cx->m_name, cy->m_name);
            p.Int(label, int64_t(cx->m_channels.size()), int64_t(cy->m_channels.size()));
            p.Int(label, cx->m_loadedFromDataFile ? 1 : 0, cy->m_loadedFromDataFile ? 1 : 0);
            // Channels are compared one by one only when both curves have the same number of
            // channels; otherwise only the count line above is printed.
            if (cx->m_channels.size() == cy->m_channels.size())
                for (size_t k = 0; k < cx->m_channels.size(); ++k)
                    DiffChannel(p, std::string(label) + ".channels[" + std::to_string(k) + "]", cx->m_channels[k],
                                cy->m_channels[k]);
            break;
        }
        case OBJECT_KIND_ANIMCURVECHANNEL:
            DiffChannel(p, label, static_cast<CAnimCurveChannel*>(x), static_cast<CAnimCurveChannel*>(y));
            break;
        case OBJECT_KIND_ANIMCURVEPOINT:
            DiffPoint(p, label, static_cast<CCurvePoint*>(x), static_cast<CCurvePoint*>(y));
            break;
        default:
            break;
        }
        // Every object kind that reaches this point, including the default case, also has its own
        // variable map compared under the label suffix ".varMap".
        const bool vx = HasVariables(x), vy = HasVariables(y);
        if (vx && vy)
            Rollback_DiffVariableMaps(visited, position, objectName, (std::string(label) + ".varMap").c_str(), x, y);
        else if (vx != vy)
            g_pConsole->Output("Instance %d (%s) diff in %s obj varmaps: 0x%x 0x%x\n", position, objectName, label,
                               vx ? 1u : 0u, vy ? 1u : 0u);
        return;
    }
    case VALUE_INT32:
        p.Int(label, a->v32, b->v32);
        return;
    case VALUE_BOOL:
        // Boolean payloads are read as doubles and truncated, so 0.5 and 0.0 both become 0 and are
        // not reported.
        p.Int(label, TruncatedInt(a->val), TruncatedInt(b->val));
        return;
    default:
        // An unknown kind raises a runtime error; the DetachedList objects in Rollback_DiffStates
        // still free their instances as the stack unwinds.
        RaiseRuntimeError("Type unknown\n");
        return;
    }
}

// Entry point: compares two serialized frames as raw bytes, reports the frame header and length,
// then deserializes both and compares the instances in pairs.
void Rollback_DiffStates(RollbackVisited* visited, const uint8_t* base, int32_t baseLength, const uint8_t* rollback,
                         int32_t rollbackLength)
{
    g_pConsole->Output("============= Diff =============\n");
    // The byte scan stops at the shorter length, so identical 100- and 120-byte buffers report
    // position 100.
    const int32_t common = baseLength < rollbackLength ? baseLength : rollbackLength;
    int32_t at = 0;
    while (at < common && base[at] == rollback[at])
        ++at;
    g_pConsole->Output("Diff at byte position %d\n", at);
    uint64_t frameA = 0, frameB = 0;
    // The first eight bytes are read as the frame number in host byte order; a shorter buffer
    // leaves it at 0.
    if (baseLength >= 8)
        memcpy(&frameA, base, 8);
    if (rollbackLength >= 8)
        memcpy(&frameB, rollback, 8);
    if (frameA != frameB)
        g_pConsole->Output("Diff in current frame: base: %llu rollback: %llu\n", static_cast<unsigned long long>(frameA),
                           static_cast<unsigned long long>(frameB));
    if (baseLength != rollbackLength)
        g_pConsole->Output("Diff in state len: base: %d rollback: %d\n", baseLength, rollbackLength);
    DetachedList a, b;
    // A negative length is clamped to 0; the 8 passed in has the same width as the frame header
    // read above.
    if (!RollbackFormat_ReadDetached(base, size_t(baseLength > 0 ? baseLength : 0), 8, a.instances, nullptr, false))
        g_pConsole->Output("Couldn't deserialize orig instances\n");
    if (!RollbackFormat_ReadDetached(rollback, size_t(rollbackLength > 0 ? rollbackLength : 0), 8, b.instances,
                                     nullptr, false))
        g_pConsole->Output("Couldn't deserialize rollback instances\n");
    // Instances are matched by list position alone, and only when both lists have the same number
    // of instances.
    if (a.instances.size() != b.instances.size())
        g_pConsole->Output("Diff in number of instances: %d != %d\n", int32_t(a.instances.size()),
                           int32_t(b.instances.size()));
    else
        for (size_t k = 0; k < a.instances.size(); ++k)
            DiffInstances(visited, int32_t(k), a.instances[k], b.instances[k]);
    g_pConsole->Output("=========== End Diff ===========\n");
}
