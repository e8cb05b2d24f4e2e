// A layer's script values (begin script, end script, effect), the collected
// proxy that keeps the objects they hold alive, and the one instance that
// layer scripts given as script indices run with.
//
// Layers are pooled records, not collected objects: a layer that holds an
// object gets a proxy registered as a collector root, whose Mark greys the
// layer's three values. The proxy is detached (and left to the collector)
// when the layer's contents are freed.
#include "world/Layer_Scripts.h"

#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Code_ObjectSlots.h"
#include "vm/Script_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Layers.h"

namespace {

CInstance* s_host = nullptr;

bool IsObject(const RValue& v)
{
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr;
}

// Whether a script value asks for the host: a script index of 0 or more, or
// a method.
bool NeedsHost(const RValue& v)
{
    if (Script_IsMethod(v))
        return true;
    const uint32_t k = ValueKind(v);
    if (k != VALUE_REAL && k != VALUE_INT32 && k != VALUE_INT64 && k != VALUE_BOOL)
        return false;
    return ValueToInt32(v) >= 0;
}

} // namespace

Layer_GCProxy::Layer_GCProxy(CLayer* layer) : VXObjectBase(0, VALUE_UNSET), m_layer(layer)
{
    m_kind = OBJECT_KIND_CONTAINER;
    m_collectorSlot = AllocObjectSlot(this);
    GC_AddRoot(this);
}

bool Layer_GCProxy::Mark(uint32_t* visited, int32_t visitedBits)
{
    const bool marked = VXObjectBase::Mark(visited, visitedBits);
    if (marked && m_layer != nullptr) {
        GC_GreyValue(&m_layer->beginScript);
        GC_GreyValue(&m_layer->endScript);
        GC_GreyValue(&m_layer->effect);
    }
    return marked;
}

void Layer_GCProxy::Detach()
{
    m_layer = nullptr;
    GC_RemoveRoot(this);
}

void Layer_CopyScriptValue(RValue* slot, const RValue& value, VXObjectBase* owner)
{
    CopyValue(slot, &value);
    if (owner != nullptr && IsObject(value))
        GC_WriteBarrier(owner, value.pObj);
}

namespace {

Layer_GCProxy* EnsureProxy(CLayer* layer)
{
    if (layer->gcProxy == nullptr)
        layer->gcProxy = new Layer_GCProxy(layer);
    return static_cast<Layer_GCProxy*>(layer->gcProxy);
}

void Store(CLayer* layer, RValue* slot, const RValue& value)
{
    Layer_GCProxy* proxy = static_cast<Layer_GCProxy*>(layer->gcProxy);
    if (proxy != nullptr)
        PushContextStack(proxy);
    ReleaseValue(slot);
    Layer_CopyScriptValue(slot, value, proxy);
    if (proxy != nullptr)
        PopContextStack(1);
}

void SetScript(CLayer* layer, RValue* slot, const RValue& value, const char* name)
{
    if (!CheckScriptRef(value, name))
        return;
    if (IsObject(value))
        EnsureProxy(layer);
    Store(layer, slot, value);
}

} // namespace

void CLayer::SetBeginScript(const RValue& value)
{
    SetScript(this, &beginScript, value, "layer_script_begin");
}

void CLayer::SetEndScript(const RValue& value)
{
    SetScript(this, &endScript, value, "layer_script_end");
}

void CLayer::SetEffect(const RValue& value)
{
    if (IsObject(value))
        EnsureProxy(this);
    Store(this, &effect, value);
}

void Layer_DetachProxy(CLayer* layer)
{
    if (layer->gcProxy == nullptr)
        return;
    static_cast<Layer_GCProxy*>(layer->gcProxy)->Detach();
    layer->gcProxy = nullptr;
}

CInstance* Layer_ScriptHost()
{
    if (s_host == nullptr) {
        s_host = new CInstance(0, 0, 0, HiddenObjectIndex, false);
        GC_AddRoot(s_host);
    }
    return s_host;
}

CInstance* Layer_ScriptHostIfMade()
{
    return s_host;
}

void Layer_MakeScriptHostFor(const CLayer* layer)
{
    if (s_host == nullptr && (NeedsHost(layer->beginScript) || NeedsHost(layer->endScript)))
        Layer_ScriptHost();
}

void Layer_DeleteScriptHost()
{
    if (s_host == nullptr)
        return;
    GC_RemoveRoot(s_host);
    // Deleted at once while the collector is off, else left to it.
    if (!GC_IsEnabled())
        delete s_host;
    s_host = nullptr;
}
