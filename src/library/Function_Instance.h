// The instance built-ins of the game family (Function_Instance.cpp) and the
// routines the world and later layers share with them.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "world/Collision_Query.h"
#include "world/Instance_Class.h"
#include "world/With_Iterator.h"

class CDS_List;
class CInstance;
struct RValue;

// Sets the result to the instance reference of the id (the `id` variable's
// kind and tag; -4 and -1 keep their sign).
void SetResultReference(RValue& result, int32_t id);

inline CInstance* AsInstance(VXObjectBase* object)
{
    return dynamic_cast<CInstance*>(object);
}

// Self when it is an instance (a script may run without one), else null.
inline CInstance* SelfInstance(CInstance* self)
{
    return IsInstance(self) ? self : nullptr;
}

// Neither deleted, deactivated nor waiting for a deferred destroy.
inline bool Usable(const CInstance* instance)
{
    return instance != nullptr && (instance->m_instFlags & IF_EXCLUDED) == 0;
}

// Walks the instances a target names; the visitor answers false to stop.
template <typename Visit>
void ForEachNamed(int32_t target, CInstance* self, CInstance* other, Visit visit)
{
    WithIterator it;
    WithIterator_Init(&it, target, self, other, false);
    for (VXObjectBase* object = WithIterator_Current(&it); object != nullptr; object = WithIterator_Current(&it)) {
        WithIterator_Next(&it);
        CInstance* instance = AsInstance(object);
        if (instance != nullptr && !visit(instance))
            return;
    }
}

// The same over the usable ones only.
template <typename Visit>
void ForEachUsable(int32_t target, CInstance* self, CInstance* other, Visit visit)
{
    ForEachNamed(target, self, other, [&](CInstance* instance) { return !Usable(instance) || visit(instance); });
}

// A found search answers the reference; a failed one the plain -4.
void SetResultFound(RValue& result, const CInstance* instance);

// The found instances of a list form, kept in found order for the ordering.
// Its storage is borrowed from a pool and handed back with its capacity, so
// a query in a loop allocates nothing once warm; a query started from inside
// another's event borrows its own.
class InstanceHitCollector final : public CollisionHitList {
public:
    InstanceHitCollector();
    ~InstanceHitCollector() override;
    InstanceHitCollector(const InstanceHitCollector&) = delete;
    InstanceHitCollector& operator=(const InstanceHitCollector&) = delete;
    void Append(CInstance* hit) override { hits.push_back(hit); }
    // The result of a list form: the number of hits, which FillInstanceList
    // appends to the list.
    void Deliver(RValue& result, CDS_List* list, bool ordered, float x, float y) const;
    std::vector<CInstance*>& hits;
};

// Destroys every instance the target names (-1 self, -2 other, -3 all, an
// object with its descendants, an instance id); deleted and deactivated
// instances are passed over. With performEvent false only the clean-up event
// runs. Nothing is managed by a rollback session yet, so force changes
// nothing.
void DestroyInstancesOf(CInstance* self, CInstance* other, int32_t target, bool performEvent, bool force);

// Appends references to the found instances to the list; ordered sorts them
// by squared distance from (x, y) first (stable; not-a-number last).
void FillInstanceList(CDS_List* list, CInstance* const* found, int32_t count, bool ordered, float x, float y);

// Registers the instance names, in the family's order.
void RegisterInstanceBuiltins();
