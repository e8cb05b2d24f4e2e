// Layer script values, their collector proxy and the layer script host.
//
// CLayer::SetBeginScript / SetEndScript (Room_Layers.h) check the value
// ("layer_script_begin :: invalid script reference" for anything but a
// number, int32, int64, bool or method; the old value stays), release the
// old value and store the new one with the layer's proxy as its owner. A
// layer gets its proxy on its first object value; the proxy is a collector
// root until the layer's contents are freed. The host is one instance of the
// hidden internal object, made when a room's layer needs it and deleted at
// room end (only forgotten while the collector runs). Main thread only.
#pragma once

#include "script/Code_Object.h"
#include "script/Code_Value.h"

class CInstance;
struct CLayer;

class Layer_GCProxy final : public VXObjectBase {
public:
    explicit Layer_GCProxy(CLayer* layer);
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    // Forgets the layer and leaves the proxy to the collector.
    void Detach();
    CLayer* Layer() const { return m_layer; }

private:
    CLayer* m_layer;
};

// Copies a value into a layer's slot (references taken) and passes an
// object through the write barrier with the owner.
void Layer_CopyScriptValue(RValue* slot, const RValue& value, VXObjectBase* owner);
// Detaches and forgets the layer's proxy (nothing without one).
void Layer_DetachProxy(CLayer* layer);

// The host, made on demand.
CInstance* Layer_ScriptHost();
CInstance* Layer_ScriptHostIfMade();
// Makes the host when it does not exist and the layer's begin or end script
// is a script index of 0 or more or a method.
void Layer_MakeScriptHostFor(const CLayer* layer);
void Layer_DeleteScriptHost();
