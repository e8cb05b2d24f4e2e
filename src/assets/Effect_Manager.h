// Layer effects at run time: the effect instance a layer or fx_create holds
// (object kind 22), its host (a FilterHost of kind 21 for shader filters, or
// a struct made by the effect's constructor script), the parameters written
// as host members, the set-up of the rooms' layer effects at game start, the
// per-step "step" call, room start and end, and the filter hosts' drawing
// around their layers with the pool of temporary surfaces.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "assets/Effect_Defs.h"
#include "script/Code_Object.h"

class CRoom;
struct CLayer;
struct ShaderEntry;

class EffectInstance : public VXObjectBase {
public:
    EffectInstance(VXObjectBase* host, EffectDefinition* definition);
    ~EffectInstance() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    void ClearWeakRefs() override;

    // The host member of that name becomes the values converted by type
    // (one value below a count of 2, else a new array); nothing without
    // values, name or host.
    void WriteParameterValue(const char* name, int32_t type, int32_t count, const void* values);
    // A counted copy of the host member (undefined when missing).
    void GetHostMember(const char* name, RValue* out);
    // Only for a parameter of exactly that name: GetParameter copies the host
    // member into out, SetParameter stores a copy of value (true).
    bool GetParameter(const char* name, RValue* out);
    bool SetParameter(const char* name, const RValue* value);
    // A new "EffectParameterObject" struct of every parameter's host member;
    // undefined without host or parameters.
    void GetParameters(RValue* out);
    // out becomes an array of the parameter names (untouched without host or
    // parameters).
    void GetParameterNames(RValue* out);
    // Stores each parameter the struct holds; false without host, struct or
    // parameters.
    bool SetParameters(const RValue* values);

    VXObjectBase* m_host = nullptr;
    EffectDefinition* m_definition = nullptr;
    int32_t m_id = 0;
    int64_t m_lastStepFrame = -1;
};

// A new effect of the named definition, or null (no name, the filter's shader
// or the effect's script missing, kind 0).
EffectInstance* Effects_CreateEffect(const char* name);
void Effects_Init();
void Effects_End();
void Effects_Step(CRoom* room);
void Effects_SetupLayerEffect(CRoom* room, CLayer* layer);
void Effect_BroadcastToLayers(const char* method, CRoom* room, bool visibleOnly);
void Effect_CallHostMethod(VXObjectBase* host, const char* method, int argc, RValue* args);
bool Effect_IsEffectInstance(const RValue* value);
VXObjectBase* Effect_GetFilterHost(const RValue* value);
// A struct value of the instance.
void Effect_MakeValue(RValue* out, EffectInstance* instance);

// Temporary surfaces shared by the filters within a frame.
int32_t TempSurface_Acquire(int32_t width, int32_t height);
void TempSurface_Release(int32_t id);
void Effects_TrimSurfacePool();
int32_t Effects_PooledSurfaceCount();
int64_t Effects_FrameCounter();

// Fills the world's, the room drawing's and the room shell's effect hooks.
void Effects_InstallHooks();
