#include "script/Code_Array.h"

#include "foundation/MemoryManager.h"
#include "script/Code_ObjectSlots.h"

int64_t g_CurrentArrayOwner = 0;

RefDynamicArrayOfRValue::RefDynamicArrayOfRValue() : VXObjectBase(0, VALUE_UNSET)
{
    m_kind = OBJECT_KIND_ARRAY;
    m_collectorSlot = AllocObjectSlot(this);
}

RefDynamicArrayOfRValue::~RefDynamicArrayOfRValue()
{
    for (int32_t i = 0; i < m_length; ++i)
        ReleaseValue(&m_items[i]);
    KILN_FREE(m_items);
    m_items = nullptr;
    m_length = 0;
}

RefDynamicArrayOfRValue* CreateArray()
{
    return new RefDynamicArrayOfRValue();
}
