#include "script/Code_Object.h"

#include "foundation/MemoryManager.h"
#include "script/Code_ObjectSlots.h"

ScriptObjectHooks g_ScriptObjectHooks;

namespace {

int32_t FindMemberId(const char* name)
{
    if (name == nullptr || g_ScriptObjectHooks.findMemberId == nullptr)
        return -1;
    return g_ScriptObjectHooks.findMemberId(name);
}

int32_t GetOrAddMemberId(const char* name)
{
    if (name == nullptr || g_ScriptObjectHooks.getOrAddMemberId == nullptr)
        return -1;
    return g_ScriptObjectHooks.getOrAddMemberId(name);
}

// Context stack: grows by doubling from 1.
VXObjectBase** g_contextStack = nullptr;
int32_t g_contextCount = 0;
int32_t g_contextCapacity = 0;

} // namespace

// ---- value cells ---------------------------------------------------------------

RValue* ValueCell_Alloc()
{
    RValue* cell = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue), false));
    SetUndefined(cell);
    return cell;
}

void ValueCell_Free(RValue* cell)
{
    KILN_FREE(cell);
}

// ---- VXObjectBase --------------------------------------------------------------

VXObjectBase::VXObjectBase(uint32_t slotCount, uint32_t defaultValueKind)
    : m_slotCount(slotCount), m_slotCapacity(slotCount), m_defaultValueKind(defaultValueKind)
{
}

VXObjectBase::~VXObjectBase()
{
    ReleaseProperties();
    KILN_FREE(m_pWeakRefs);
    m_pWeakRefs = nullptr;
    m_numWeakRefs = 0;
}

void VXObjectBase::ReleaseProperties()
{
    if (m_slots != nullptr) {
        for (uint32_t i = 0; i < m_slotCount; ++i) {
            ReleaseValue(&m_slots[i]);
            SetUndefined(&m_slots[i]);
        }
        KILN_FREE(m_slots);
        m_slots = nullptr;
    }
    m_slotCount = 0;
    m_slotCapacity = 0;
    if (m_pPropertyMap != nullptr) {
        for (auto& slot : *m_pPropertyMap) {
            ReleaseValue(slot.value);
            ValueCell_Free(slot.value);
        }
        delete m_pPropertyMap;
        m_pPropertyMap = nullptr;
    }
    m_prototype = nullptr;
}

RValue* VXObjectBase::FindSlot(int32_t id)
{
    if (m_pPropertyMap == nullptr)
        return nullptr;
    RValue** cell = m_pPropertyMap->Find(id);
    return cell != nullptr ? *cell : nullptr;
}

RValue* VXObjectBase::FindOrAllocSlot(int32_t id)
{
    if (m_pPropertyMap == nullptr)
        m_pPropertyMap = new Hash<int32_t, RValue*>(8);
    else if (RValue** found = m_pPropertyMap->Find(id))
        return *found;
    RValue* cell = ValueCell_Alloc();
    cell->v64 = 0;
    cell->flags = 0;
    cell->kind = m_defaultValueKind;
    m_pPropertyMap->Insert(id, cell);
    return cell;
}

RValue* VXObjectBase::FindMember(const char* name)
{
    const int32_t id = FindMemberId(name);
    if (id < 0)
        return nullptr;
    if (m_slots != nullptr)
        return static_cast<uint32_t>(id) < m_slotCount ? &m_slots[id] : nullptr;
    return FindOrAllocSlot(id);
}

RValue* VXObjectBase::GetOrAddMember(const char* name)
{
    const int32_t id = GetOrAddMemberId(name);
    if (id < 0)
        return nullptr;
    if (m_slots != nullptr)
        return static_cast<uint32_t>(id) < m_slotCount ? &m_slots[id] : nullptr;
    return FindOrAllocSlot(id);
}

bool VXObjectBase::HasMember(const char* name)
{
    const int32_t id = FindMemberId(name);
    if (id < 0)
        return false;
    RValue* cell = FindSlot(id);
    return cell != nullptr && ValueKind(*cell) != VALUE_UNSET;
}

void VXObjectBase::AddString(const char* name, const char* text, int32_t attributes)
{
    if ((m_flags & OBJFLAG_EXTENSIBLE) == 0)
        return;
    RValue* cell = GetOrAddMember(name);
    if (cell == nullptr)
        return;
    SetStringValue(cell, text);
    cell->flags = attributes;
}

void VXObjectBase::AddReal(const char* name, double value, int32_t attributes)
{
    if ((m_flags & OBJFLAG_EXTENSIBLE) == 0)
        return;
    RValue* cell = GetOrAddMember(name);
    if (cell == nullptr)
        return;
    ReleaseValue(cell);
    SetReal(cell, value);
    cell->flags = attributes;
}

void VXObjectBase::AddInt(const char* name, int32_t value, int32_t attributes)
{
    AddReal(name, static_cast<double>(value), attributes);
}

void VXObjectBase::AddValue(const char* name, const RValue* value, int32_t attributes)
{
    if ((m_flags & OBJFLAG_EXTENSIBLE) == 0)
        return;
    RValue* cell = GetOrAddMember(name);
    if (cell == nullptr)
        return;
    ReleaseValue(cell);
    PushContextStack(this);
    CopyValue(cell, value);
    PopContextStack(1);
    cell->flags = attributes;
}

VXObjectBase* AllocObject(uint32_t slotCountHint, uint32_t defaultValueKind, int32_t objectKind)
{
    VXObjectBase* object = new VXObjectBase(slotCountHint, defaultValueKind);
    object->m_kind = objectKind;
    object->m_collectorSlot = AllocObjectSlot(object);
    object->m_flags = OBJFLAG_EXTENSIBLE;
    return object;
}

RValue* Object_FindMemberValue(VXObjectBase* object, const char* name)
{
    if (object == nullptr)
        return nullptr;
    const int32_t id = FindMemberId(name);
    if (id < 0)
        return nullptr;
    auto own = [id](VXObjectBase* o) -> RValue* {
        RValue* cell = nullptr;
        if (o->m_slots != nullptr)
            cell = static_cast<uint32_t>(id) < o->m_slotCount ? &o->m_slots[id] : nullptr;
        else
            cell = o->FindSlot(id);
        return cell != nullptr && ValueKind(*cell) != VALUE_UNSET ? cell : nullptr;
    };
    RValue* cell = own(object);
    if (cell == nullptr && object->m_prototype != nullptr)
        cell = own(object->m_prototype);
    return cell;
}

// ---- context stack -------------------------------------------------------------

void PushContextStack(VXObjectBase* object)
{
    if (g_contextCount == g_contextCapacity) {
        g_contextCapacity = g_contextCapacity == 0 ? 1 : g_contextCapacity * 2;
        g_contextStack = static_cast<VXObjectBase**>(
            KILN_REALLOC(g_contextStack, sizeof(VXObjectBase*) * static_cast<size_t>(g_contextCapacity)));
    }
    g_contextStack[g_contextCount++] = object;
}

void PopContextStack(int n)
{
    g_contextCount = n >= g_contextCount ? 0 : g_contextCount - n;
}

VXObjectBase* TopContextStack()
{
    return g_contextCount > 0 ? g_contextStack[g_contextCount - 1] : nullptr;
}

void GC_WriteBarrier(VXObjectBase* owner, VXObjectBase* target)
{
    // Old-to-young tracking belongs to the generational collector; until it
    // runs there are no generations to keep apart.
    (void)owner;
    (void)target;
}
