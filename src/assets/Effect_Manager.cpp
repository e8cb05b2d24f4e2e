/*
 * Creates effect instances from stored definitions and runs them on room layers. A filter
 * definition gets a native FilterHost that draws through its shader; an effect definition gets an
 * object made by its constructor script. Either way an EffectInstance wraps the host, and the
 * parameters live as members of that host. Layers register an instance in the room's effect layer
 * list; Effects_Step calls each host's "step", and the room draw hooks call "layer_begin" and
 * "layer_end", where FilterHost borrows surfaces from a pool that is trimmed every step.
 * Effects_InstallHooks and Effects_Init come before layer use, and Effects_End undoes Init.
 */
#include "assets/Effect_Manager.h"

#include <cstring>
#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "foundation/Support_Timing.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Window.h"
#include "graphics/ShaderManagerM.h"
#include "graphics/TexturesM.h"
#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_ObjectSlots.h"
#include "script/Code_Value.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "vm/Script_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"
#include "world/Room_Seams.h"

namespace {

// LayerBegin and LayerEnd act only when the current layer-effect event type equals this value and
// its subtype is 0.
constexpr int32_t kDrawEvent = 8;
// Host member that chooses single-layer drawing: creation sets it to 0, layer setup sets it from
// affectsThisLayerOnly, and LayerBegin reads it.
const char* const kSingleLayer = "klAffectsSingleLayerOnly";

struct PooledSurface {
    // Surface is a surface id; lastUsed is the frame counter at release, or -1 for a surface made
    // while in use.
    int32_t width, height, surface, lastUsed;
    bool inUse;
};

struct Manager {
    // The frame counter advances once per Effects_Step. The dummy is a rooted instance passed as
    // self and other to constructor scripts. Ids wrap back to 0 after 0x7FFFFFFF.
    std::vector<PooledSurface> pool;
    int64_t frame = 0;
    CInstance* dummy = nullptr;
    bool initialised = false;
    int32_t nextId = 0;
} g_fx;

void HoldInstanceSlot(VXObjectBase* object)
{
    Object_TakeCollectorSlot(object);
}

void GiveBackSlot(VXObjectBase* object)
{
    // Releases only while the slot still holds this object, so a destructor running after the slot
    // was cleared or reused leaves it alone.
    const int32_t slot = object->m_collectorSlot;
    if (slot >= 0 && slot < g_ObjectSlots.m_capacity && g_ObjectSlots.m_slots[slot] == object)
        Object_ReleaseCollectorSlot(object);
}

bool IsMethod(const RValue* v)
{
    // Only script-reference objects pass, so Effect_CallHostMethod does nothing for a member of
    // any other kind.
    return v != nullptr && ValueKind(*v) == VALUE_OBJECT && v->pObj != nullptr &&
           v->pObj->m_kind == OBJECT_KIND_SCRIPTREF;
}

void AddNativeMethod(VXObjectBase* object, const char* name, BuiltinFunction native, int32_t length)
{
    object->AddObject(name, JS_MakeFunctionObject(native, length, false), JS_ATTR_ALL);
}

void SetInt32Value(RValue* out, int32_t v)
{
    // The whole 64-bit payload is zeroed before the 32-bit value is written, so no stale high bits
    // are left behind.
    out->v64 = 0;
    out->v32 = v;
    out->flags = 0;
    out->kind = VALUE_INT32;
}

// One parameter value of a stored block as a script value.
void ConvertItem(RValue* out, int32_t type, const void* values, int32_t i)
{
    switch (type) {
    case EFFECT_PARAM_FLOAT:
        SetReal(out, static_cast<const float*>(values)[i]);
        break;
    case EFFECT_PARAM_INT:
        SetInt32Value(out, static_cast<const int32_t*>(values)[i]);
        break;
    case EFFECT_PARAM_BOOL:
        SetInt32Value(out, static_cast<const uint8_t*>(values)[i] != 0 ? 1 : 0);
        break;
    case EFFECT_PARAM_SAMPLER: {
        const char* name = static_cast<char* const*>(values)[i];
        // A sampler becomes the index of the sprite whose name it holds (whatever Sprite_Find
        // returns), or -1 when the slot has no name; bools become 0 or 1.
        SetInt32Value(out, name != nullptr ? Sprite_Find(name) : -1);
        break;
    }
    default:
        SetUndefined(out);
        break;
    }
}

EffectInstance* InstanceOf(const RValue* value)
{
    // The kind is checked before the cast, so any other value, including null or a non-object,
    // gives null.
    if (value == nullptr || ValueKind(*value) != VALUE_OBJECT || value->pObj == nullptr ||
        value->pObj->m_kind != OBJECT_KIND_EFFECTINSTANCE)
        return nullptr;
    return static_cast<EffectInstance*>(value->pObj);
}

// ---- hosts made by constructor scripts ----------------------------------------------------

void F_EffectDispose(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    // Forwards the host's dispose to its script "cleanup" method, when it has one.
    auto* host = reinterpret_cast<VXObjectBase*>(self);
    if (host != nullptr)
        Effect_CallHostMethod(host, "cleanup", 0, nullptr);
}

// ---- filter hosts ---------------------------------------------------------------------------

class FilterHost : public VXObjectBase {
public:
    // Native host of a filter: it holds the shader and definition, caches uniform handles when
    // built, and exposes its native methods as members so the room draw hooks can call them by
    // name.
    FilterHost(ShaderEntry* shader, EffectDefinition* definition);
    ~FilterHost() override { GiveBackSlot(this); }

    void FindUniforms();
    void LayerBegin();
    void LayerEnd();
    void SendParameters();

    ShaderEntry* m_shader;
    EffectDefinition* m_definition;
    // Set by LayerBegin only in single-layer mode and -1 otherwise; LayerEnd picks its drawing
    // mode from it and releases it.
    int32_t m_tempSurface = -1;
    // -1 until the first step; m_elapsed counts from that step, and LayerEnd turns it into seconds
    // by dividing by 1,000,000.
    int64_t m_startTime = -1;
    int64_t m_elapsed = 0;
    // A handle is -1 when the shader has no uniform of that name, and LayerEnd then skips it.
    int32_t m_vTime = -1, m_pTime = -1, m_dimensions = -1, m_texelSize = -1, m_camOffset = -1, m_preMultiply = -1;
    // Indexed like the definition's parameters; the dimension and texel handles are filled only
    // for samplers.
    std::vector<int32_t> m_params, m_paramDimensions, m_paramTexel;
    // The matrices in force when LayerBegin ran, restored around the single-layer draw.
    float m_world[16], m_view[16], m_projection[16];
};

FilterHost* HostOf(CInstance* self)
{
    auto* object = reinterpret_cast<VXObjectBase*>(self);
    // Natives receive self as a CInstance pointer, so the kind is checked before the object is
    // used as a FilterHost.
    return object != nullptr && object->m_kind == OBJECT_KIND_FILTERHOST ? static_cast<FilterHost*>(object)
                                                                           : nullptr;
}

void F_FilterCleanup(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    if (FilterHost* h = HostOf(self))
        h->m_tempSurface = -1;
}

void F_FilterStep(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    FilterHost* h = HostOf(self);
    if (h == nullptr)
        return;
    const int64_t now = Timing_Time();
    // The first step only records the start time. Later steps measure from it: start 1,000,000 and
    // now 3,500,000 give elapsed 2,500,000, which LayerEnd sends as 2.5 seconds.
    if (h->m_startTime == -1)
        h->m_startTime = now;
    else
        h->m_elapsed = now - h->m_startTime;
}

void F_FilterLayerBegin(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    if (FilterHost* h = HostOf(self))
        h->LayerBegin();
}

void F_FilterLayerEnd(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    if (FilterHost* h = HostOf(self))
        h->LayerEnd();
}

void F_FilterRoomStart(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
}

void F_FilterRoomEnd(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    FilterHost* h = HostOf(self);
    if (h != nullptr && h->m_tempSurface != -1) {
        // Freed directly rather than released; the pool entry is dropped at the next trim, once
        // the surface no longer exists.
        GR_Surface_Free(h->m_tempSurface, false);
        h->m_tempSurface = -1;
    }
}

FilterHost::FilterHost(ShaderEntry* shader, EffectDefinition* definition)
    : VXObjectBase(0, VALUE_UNSET), m_shader(shader), m_definition(definition)
{
    // The slot is taken before any member is added, and the destructor gives it back.
    HoldInstanceSlot(this);
    m_kind = OBJECT_KIND_FILTERHOST;
    m_class = "FilterHost";
    AddNativeMethod(this, "cleanup", F_FilterCleanup, 0);
    AddNativeMethod(this, "step", F_FilterStep, 0);
    AddNativeMethod(this, "layer_begin", F_FilterLayerBegin, 1);
    AddNativeMethod(this, "layer_end", F_FilterLayerEnd, 1);
    AddNativeMethod(this, "room_start", F_FilterRoomStart, 0);
    AddNativeMethod(this, "room_end", F_FilterRoomEnd, 0);
    // The dispose entry shares the cleanup native, so a disposed host also forgets its temp
    // surface.
    AddNativeMethod(this, "@@Dispose@@", F_FilterCleanup, 0);
    // i % 5 == 0 picks indices 0, 5, 10 and 15, the diagonal of a 4x4 matrix, so all three saved
    // matrices start as identity.
    for (float* m : {m_world, m_view, m_projection})
        for (int i = 0; i < 16; ++i)
            m[i] = i % 5 == 0 ? 1.0f : 0.0f;
    // Runs last because it needs m_shader and m_definition already set.
    FindUniforms();
}

void FilterHost::FindUniforms()
{
    if (m_shader == nullptr)
        return;
    const int program = m_shader->program;
    m_vTime = Shader_GetUniformIndex(program, "kl_vTime");
    m_pTime = Shader_GetUniformIndex(program, "kl_pTime");
    m_dimensions = Shader_GetUniformIndex(program, "kl_pSurfaceDimensions");
    m_texelSize = Shader_GetUniformIndex(program, "kl_pSurfaceTexelSize");
    m_camOffset = Shader_GetUniformIndex(program, "kl_pCamOffset");
    m_preMultiply = Shader_GetUniformIndex(program, "kl_pPreMultiplyAlpha");
    if (m_definition == nullptr)
        return;
    const int32_t n = m_definition->parameterCount;
    // Every parameter gets a slot of -1 first, so parameters with no name or no matching uniform
    // keep -1.
    m_params.assign(size_t(n), -1);
    m_paramDimensions.assign(size_t(n), -1);
    m_paramTexel.assign(size_t(n), -1);
    for (int32_t i = 0; i < n; ++i) {
        const EffectParameterDef& p = m_definition->parameters[i];
        if (p.name == nullptr)
            continue;
        if (p.type == EFFECT_PARAM_SAMPLER) {
            m_params[size_t(i)] = Shader_GetSamplerIndex(program, p.name);
            // A sampler named "noise" also looks up "noiseDimensions" and "noiseTexelSize".
            m_paramDimensions[size_t(i)] = Shader_GetUniformIndex(program, (std::string(p.name) + "Dimensions").c_str());
            m_paramTexel[size_t(i)] = Shader_GetUniformIndex(program, (std::string(p.name) + "TexelSize").c_str());
        } else {
            m_params[size_t(i)] = Shader_GetUniformIndex(program, p.name);
        }
    }
}

bool InDrawEvent()
{
    return g_LayerEffectEventType == kDrawEvent && g_LayerEffectEventSubtype == 0;
}

void TargetSize(int* w, int* h)
{
    // Uses the surface currently set as target when there is one that exists, and the window's
    // draw size otherwise.
    const int target = GR_Surface_GetTarget();
    if (target >= 0 && GR_Surface_Exists(target)) {
        *w = GR_Surface_GetWidth(target);
        *h = GR_Surface_GetHeight(target);
        return;
    }
    *w = GR_Window_GetDrawWidth();
    *h = GR_Window_GetDrawHeight();
}

void MultiplyFlipY(float* m)
{
    // m x scale(1, -1, 1): the second column changes sign.
    for (int r = 0; r < 4; ++r)
        m[4 * 1 + r] = -m[4 * 1 + r];
}

void ApplySavedCamera(const float* world, const float* view, const float* projection)
{
    GR_Core_SetMatrix(MATRIX_WORLD, world);
    CCamera* camera = g_CM.GetTempCamera();
    if (camera == nullptr)
        return;
    camera->SetViewMat(view);
    camera->SetProjMat(projection);
    camera->ApplyMatrices();
}

void FilterHost::LayerBegin()
{
    if (!InDrawEvent())
        return;
    RValue* single = FindMember(kSingleLayer);
    // A missing member or false means the layer draws straight to its target; LayerEnd then
    // filters the whole target instead.
    if (single == nullptr || !ValueToBool(*single))
        return;
    int w = 0, h = 0;
    TargetSize(&w, &h);
    // The temp surface matches the current target's size, so the layer can later be drawn back
    // onto it pixel for pixel.
    m_tempSurface = TempSurface_Acquire(w, h);
    GR_Core_GetMatrix(MATRIX_WORLD, m_world);
    GR_Core_GetMatrix(MATRIX_VIEW, m_view);
    GR_Core_GetMatrix(MATRIX_PROJECTION, m_projection);
    // The saved projection is flipped whenever TargetYFlip is not -1, because drawing now goes to
    // a surface instead of the original target.
    if (TargetYFlip != -1)
        MultiplyFlipY(m_projection);
    GR_Surface_SetTarget(0, m_tempSurface);
    // Starts the temp surface with alpha 0, so the single layer's pixels are the only coverage
    // LayerEnd blends back.
    GR_ClearAlpha(0, 0.0f);
    ApplySavedCamera(m_world, m_view, m_projection);
    // The PopStates in LayerEnd undoes this push, together with the alpha blend change just below.
    g_RenderStateManager.PushStates();
    // Only when separate alpha blending is off and the source and destination blend hold these
    // values is a separate alpha blend switched on with the factors shown.
    if (g_RenderStateManager.GetRenderState(RS_SeparateAlphaBlendEnable) == 0 &&
        g_RenderStateManager.GetRenderState(RS_SrcBlend) == 5 && g_RenderStateManager.GetRenderState(RS_DestBlend) == 6) {
        g_RenderStateManager.SetRenderState(RS_SeparateAlphaBlendEnable, 1);
        g_RenderStateManager.SetRenderState(RS_SrcBlendAlpha, 8);
        g_RenderStateManager.SetRenderState(RS_DestBlendAlpha, 2);
    }
}

void SetIdentity(float* m)
{
    for (int i = 0; i < 16; ++i)
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

void IdentityMatrices()
{
    float id[16];
    SetIdentity(id);
    GR_Core_SetMatrices(id, id, id);
}

void DrawWholeTarget(int surface, int w, int h)
{
    const float s = float(TargetYFlip);
    // Under the identity matrices set in LayerEnd, scales of 2/w and -2s/h stretch a w by h
    // surface over two units on each axis; s is TargetYFlip, which sets the y start and direction.
    GR_Surface_DrawExt(surface, 0xFFFFFF, -1.0f, s, 2.0f / float(w), -2.0f * s / float(h), 0.0f, 1.0f);
    // Flushed at once, so the draw uses the shader and states in force now, before the caller
    // changes them.
    GR_Batch_Flush();
}

void FilterHost::SendParameters()
{
    for (int32_t i = 0; m_definition != nullptr && i < m_definition->parameterCount; ++i) {
        const EffectParameterDef& p = m_definition->parameters[i];
        const int32_t handle = m_params[size_t(i)];
        // Values are read from the host members at draw time, so script changes take effect on the
        // next draw; a parameter with no member is skipped.
        RValue* v = p.name != nullptr ? FindMember(p.name) : nullptr;
        if (v == nullptr)
            continue;
        if (ValueKind(*v) == VALUE_ARRAY) {
            // Arrays are sent with the script array's own length, as floats for float parameters
            // and as ints for every other type; sampler arrays are not sent.
            if (v->pArray == nullptr || p.type == EFFECT_PARAM_SAMPLER)
                continue;
            const int32_t n = v->pArray->m_length;
            if (p.type == EFFECT_PARAM_FLOAT) {
                std::vector<float> data(static_cast<size_t>(n));
                for (int32_t k = 0; k < n; ++k)
                    data[size_t(k)] = float(ValueToReal(v->pArray->m_items[k]));
                Shader_SetUniformFloatArray(handle, n, data.data());
            } else {
                std::vector<int> data(static_cast<size_t>(n));
                for (int32_t k = 0; k < n; ++k)
                    data[size_t(k)] = int(ValueToReal(v->pArray->m_items[k]));
                Shader_SetUniformIntArray(handle, n, data.data());
            }
            continue;
        }
        switch (p.type) {
        case EFFECT_PARAM_INT:
        case EFFECT_PARAM_BOOL:
            // Bools are sent as int uniforms.
            Shader_SetUniformInt(handle, 1, ValueToInt32(*v), 0, 0, 0);
            break;
        case EFFECT_PARAM_FLOAT:
            Shader_SetUniformFloat(handle, 1, float(ValueToReal(*v)), 0, 0, 0);
            break;
        case EFFECT_PARAM_SAMPLER: {
            const int32_t index = ValueToInt32(*v);
            CSprite* sprite = SpriteExists(index) ? GetSprite(index) : nullptr;
            // Only a sprite that exists, has kind 0 and has a sampler handle binds; otherwise the
            // sampler keeps whatever it had.
            if (sprite == nullptr || sprite->kind != 0 || handle < 0)
                break;
            PlatformTexture* tex = nullptr;
            if (Shader_TextureArg(sprite->GetFrameTexture(0), &tex) && tex != nullptr) {
                GR_Texture_SetStage(handle, tex);
                const float sw = float(sprite->width), sh = float(sprite->height);
                Shader_SetUniformFloat(m_paramDimensions[size_t(i)], 2, sw, sh, 0, 0);
                Shader_SetUniformFloat(m_paramTexel[size_t(i)], 2, sw > 0 ? 1.0f / sw : 0.0f,
                                       sh > 0 ? 1.0f / sh : 0.0f, 0, 0);
                // The repeat and filter flags parsed from the definition's options set the
                // sampler's address and filter states.
                const uint32_t address = p.repeat ? 0 : 1;
                const uint32_t filter = p.filter ? 1 : 0;
                g_RenderStateManager.SetSamplerState(handle, SS_AddressU, address);
                g_RenderStateManager.SetSamplerState(handle, SS_AddressV, address);
                g_RenderStateManager.SetSamplerState(handle, SS_MagFilter, filter);
                g_RenderStateManager.SetSamplerState(handle, SS_MinFilter, filter);
            }
            break;
        }
        default:
            break;
        }
    }
}

// Two modes. Single-layer mode blends the temp surface from LayerBegin back over the original
// target through the shader. Whole-target mode draws the current target through the shader into a
// pooled surface, then copies that surface back over the target with no shader and no blending.
// The shader, render states, matrices and depth in force on entry are all restored at the end.
void FilterHost::LayerEnd()
{
    if (!InDrawEvent())
        return;
    const int entryTarget = GR_Surface_GetTarget();
    // Whole-target mode needs a surface target to read from; drawing straight to the screen leaves
    // nothing to filter, and nothing is done.
    if (entryTarget < 0)
        return;
    const int w = GR_Surface_GetWidth(entryTarget);
    const int h = GR_Surface_GetHeight(entryTarget);
    const bool single = m_tempSurface != -1;
    int b = -1;
    if (!single) {
        b = TempSurface_Acquire(w, h);
    } else {
        // Pops the states LayerBegin pushed before reset; ResetTarget goes back to the target
        // LayerBegin replaced.
        g_RenderStateManager.PopStates(true);
        GR_Surface_ResetTarget();
        ApplySavedCamera(m_world, m_view, m_projection);
    }
    const int32_t savedShader = Shader_CurrentIndex();
    g_RenderStateManager.PushStates();
    float world[16], view[16], projection[16];
    GR_Core_GetMatrix(MATRIX_WORLD, world);
    GR_Core_GetMatrix(MATRIX_VIEW, view);
    GR_Core_GetMatrix(MATRIX_PROJECTION, projection);
    const float depth = GR_DrawDepth;
    CCamera* active = g_CM.GetActiveCamera();
    const float camX = active != nullptr ? active->viewX : 0.0f;
    // The active camera's view position feeds kl_pCamOffset, and is 0,0 when there is no active
    // camera.
    const float camY = active != nullptr ? active->viewY : 0.0f;
    if (!single)
        GR_Surface_SetTarget(0, b);

    Shader_SetPending(m_shader);
    Shader_ApplyCurrent();
    g_RenderStateManager.SetRenderState(RS_ZEnable, 0);
    g_RenderStateManager.SetRenderState(RS_ZWriteEnable, 0);
    g_RenderStateManager.SetRenderState(RS_AlphaBlendEnable, 0);
    g_RenderStateManager.SetRenderState(RS_ColourWriteEnable, 0xFFFFFFFFu);
    g_RenderStateManager.SetRenderState(RS_CullMode, 0);
    IdentityMatrices();
    // For example, an elapsed count of 2,500,000 becomes 2.5 seconds, sent to both time uniforms.
    const float seconds = float(double(m_elapsed) / 1000000.0);
    if (m_vTime >= 0)
        Shader_SetUniformFloat(m_vTime, 1, seconds, 0, 0, 0);
    if (m_pTime >= 0)
        Shader_SetUniformFloat(m_pTime, 1, seconds, 0, 0, 0);
    if (m_dimensions >= 0)
        Shader_SetUniformFloat(m_dimensions, 2, float(w), float(h), 0, 0);
    if (m_texelSize >= 0)
        Shader_SetUniformFloat(m_texelSize, 2, w > 0 ? 1.0f / float(w) : 0.0f, h > 0 ? 1.0f / float(h) : 0.0f, 0, 0);
    if (m_camOffset >= 0)
        Shader_SetUniformFloat(m_camOffset, 2, camX, camY, 0, 0);
    if (m_preMultiply >= 0)
        Shader_SetUniformFloat(m_preMultiply, 1, single ? 1.0f : 0.0f, 0, 0, 0);
    SendParameters();
    // Only the single-layer draw blends onto the target, with the blend factors shown; the
    // whole-target pass copies with blending off.
    if (single) {
        g_RenderStateManager.SetRenderState(RS_AlphaBlendEnable, 1);
        g_RenderStateManager.SetRenderState(RS_SeparateAlphaBlendEnable, 0);
        g_RenderStateManager.SetRenderState(RS_SrcBlend, 2);
        g_RenderStateManager.SetRenderState(RS_DestBlend, 6);
    }
    // Depth 0 for the full-target draws; the caller's depth is put back at the end.
    GR_SetDepth(0.0f);
    DrawWholeTarget(single ? m_tempSurface : entryTarget, w, h);
    if (!single) {
        GR_Surface_ResetTarget();
        IdentityMatrices();
        Shader_SetPending(nullptr);
        Shader_ApplyCurrent();
        // The copy back runs with no shader and identity matrices, so the filtered pixels replace
        // the target's as they are.
        DrawWholeTarget(b, w, h);
        TempSurface_Release(b);
    } else {
        TempSurface_Release(m_tempSurface);
        m_tempSurface = -1;
    }
    // Pops the push made after the mode split, in both modes.
    g_RenderStateManager.PopStates(true);
    // The shader in use on entry is restored by its index, or none when no shader was in use.
    Shader_SetPending(savedShader >= 0 ? Shader_GetByIndex(savedShader) : nullptr);
    Shader_ApplyCurrent();
    GR_SetDepth(depth);
    GR_Core_SetMatrices(world, view, projection);
}

// ---- the parameter object's to-string ----------------------------------------------------------

VXObjectBase* g_parameterPrototype = nullptr;
uint32_t g_parameterPrototypeEpoch = 0;

void F_ParameterToString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    // Uses the generic struct to-string on the parameter object.
    JS_StructToString(result, self, other, argc, args);
}

VXObjectBase* ParameterPrototype()
{
    // A root of its game only: the next game makes its own.
    if (g_parameterPrototype == nullptr || g_parameterPrototypeEpoch != g_GCGlobalObjectsEpoch) {
        g_parameterPrototypeEpoch = g_GCGlobalObjectsEpoch;
        RValue v;
        MakeStructValue(&v);
        g_parameterPrototype = v.pObj;
        InitGenericObject(g_parameterPrototype);
        g_parameterPrototype->m_class = "[[EffectParameterObject]]";
        AddNativeMethod(g_parameterPrototype, "toString", F_ParameterToString, 0);
        GC_AddRoot(g_parameterPrototype);
    }
    return g_parameterPrototype;
}

}  // namespace

// ---- effect instances -------------------------------------------------------------------------

EffectInstance::EffectInstance(VXObjectBase* host, EffectDefinition* definition)
    : VXObjectBase(0, VALUE_UNSET), m_host(host), m_definition(definition)
{
    HoldInstanceSlot(this);
    m_kind = OBJECT_KIND_EFFECTINSTANCE;
    m_class = "EffectInstance";
    // Ids count up from 0 and wrap: after 0x7FFFFFFF the next instance gets 0.
    m_id = g_fx.nextId;
    g_fx.nextId = g_fx.nextId == 0x7FFFFFFF ? 0 : g_fx.nextId + 1;
}

EffectInstance::~EffectInstance()
{
    GiveBackSlot(this);
}

bool EffectInstance::Mark(uint32_t* visited, int32_t visitedBits)
{
    // The host is greyed only on the pass where the base marks this object, so a reachable
    // instance keeps its host alive.
    if (!VXObjectBase::Mark(visited, visitedBits))
        return false;
    if (m_host != nullptr)
        GC_GreyObject(m_host, false);
    return true;
}

void EffectInstance::ClearWeakRefs()
{
    // After this every host-based method returns early or yields undefined, since each checks
    // m_host.
    m_host = nullptr;
    VXObjectBase::ClearWeakRefs();
}

void EffectInstance::WriteParameterValue(const char* name, int32_t type, int32_t count, const void* values)
{
    if (values == nullptr || name == nullptr || m_host == nullptr)
        return;
    RValue* cell = m_host->GetOrAddMember(name);
    if (cell == nullptr)
        return;
    ReleaseValue(cell);
    // Counts below 2 store a plain value from the first item. Otherwise the host gets an array of
    // count items: elements 2 with array size 0 gives count 2 and a two-item array.
    if (count < 2) {
        ConvertItem(cell, type, values, 0);
        return;
    }
    RefDynamicArrayOfRValue* array = CreateArray();
    // The array's owner is the host. The cell already holds the array before the length is set, so
    // a failed resize leaves an empty array in the member.
    array->m_owner = int64_t(reinterpret_cast<intptr_t>(m_host));
    cell->pArray = array;
    cell->flags = 0;
    cell->kind = VALUE_ARRAY;
    if (!Array_SetLength(array, count))
        return;
    for (int32_t i = 0; i < count; ++i) {
        // Types of unknown width fill each item with the real 0.
        if (EffectParam_Width(type) == 0)
            SetReal(&array->m_items[i], 0.0);
        else
            ConvertItem(&array->m_items[i], type, values, i);
    }
    // The new array becomes reachable from a host that may already be marked, so the collector is
    // told about the store.
    GC_WriteBarrier(m_host, array);
}

void EffectInstance::GetHostMember(const char* name, RValue* out)
{
    SetUndefined(out);
    RValue* cell = m_host != nullptr && name != nullptr ? m_host->FindMember(name) : nullptr;
    if (cell != nullptr)
        CopyValue(out, cell);
}

bool EffectInstance::GetParameter(const char* name, RValue* out)
{
    if (m_host == nullptr || m_definition == nullptr || m_definition->FindParameter(name) == nullptr)
        return false;
    // Only declared parameters can be read. A missing member is created on the host, and an unset
    // one becomes undefined, so the copy is never unset.
    RValue* cell = m_host->GetOrAddMember(name);
    if (cell == nullptr)
        return false;
    if (ValueKind(*cell) == VALUE_UNSET)
        SetUndefined(cell);
    CopyValue(out, cell);
    return true;
}

bool EffectInstance::SetParameter(const char* name, const RValue* value)
{
    if (m_host == nullptr || m_definition == nullptr || m_definition->FindParameter(name) == nullptr)
        return false;
    RValue* cell = m_host->GetOrAddMember(name);
    if (cell == nullptr)
        return false;
    AssignValue(cell, value);
    // Object and array values get a write barrier, since the host may already be marked.
    if (ValueKind(*value) == VALUE_OBJECT || ValueKind(*value) == VALUE_ARRAY)
        GC_WriteBarrier(m_host, value->pObj);
    return true;
}

void EffectInstance::GetParameters(RValue* out)
{
    SetUndefined(out);
    // With no host, definition or parameters the result stays undefined.
    if (m_host == nullptr || m_definition == nullptr || m_definition->parameterCount == 0)
        return;
    MakeStructValue(out);
    VXObjectBase* object = out->pObj;
    InitGenericObject(object);
    object->m_class = "EffectParameterObject";
    // The shared prototype gives every parameter object the same toString.
    object->m_prototype = ParameterPrototype();
    for (int32_t i = 0; i < m_definition->parameterCount; ++i) {
        const char* name = m_definition->parameters[i].name;
        if (name == nullptr)
            continue;
        RValue v;
        SetUndefined(&v);
        GetParameter(name, &v);
        object->AddValue(name, &v, JS_ATTR_ALL);
        ReleaseValue(&v);
    }
}

void EffectInstance::GetParameterNames(RValue* out)
{
    // Returns early without touching out when there is nothing to list, unlike GetParameters,
    // which writes undefined.
    if (m_host == nullptr || m_definition == nullptr || m_definition->parameterCount == 0)
        return;
    ReleaseValue(out);
    RefDynamicArrayOfRValue* array = CreateArray();
    array->m_owner = g_CurrentArrayOwner;
    out->pArray = array;
    out->flags = 0;
    out->kind = VALUE_ARRAY;
    for (int32_t i = 0; i < m_definition->parameterCount; ++i) {
        RValue name;
        // A parameter with no name is listed as an empty text, so the list keeps one entry per
        // parameter.
        MakeStringValue(&name, m_definition->parameters[i].name != nullptr ? m_definition->parameters[i].name : "");
        Array_Push(array, &name);
        ReleaseValue(&name);
    }
}

bool EffectInstance::SetParameters(const RValue* values)
{
    if (m_host == nullptr || values == nullptr || ValueKind(*values) != VALUE_OBJECT || values->pObj == nullptr ||
        m_definition == nullptr || m_definition->parameterCount == 0)
        return false;
    for (int32_t i = 0; i < m_definition->parameterCount; ++i) {
        const char* name = m_definition->parameters[i].name;
        // Only parameters present in the given object and not unset are assigned; the rest keep
        // their values. The result is true even when nothing matched.
        RValue* v = name != nullptr ? values->pObj->FindMember(name) : nullptr;
        if (v != nullptr && ValueKind(*v) != VALUE_UNSET)
            SetParameter(name, v);
    }
    return true;
}

// ---- the manager -----------------------------------------------------------------------------------

EffectInstance* Effects_CreateEffect(const char* name)
{
    if (name == nullptr)
        return nullptr;
    // Effects_FindDefinition makes and stores a default definition for an unknown name, so null
    // comes back only for a null name.
    EffectDefinition* definition = Effects_FindDefinition(name);
    if (definition == nullptr)
        return nullptr;
    VXObjectBase* host = nullptr;
    if (definition->kind == EFFECT_KIND_FILTER) {
        // A filter needs a shader named after its targetName; when none exists, nothing is
        // created.
        const int32_t shader = Shader_FindByName(definition->targetName);
        if (shader < 0 || !Shader_Exists(shader))
            return nullptr;
        host = new FilterHost(Shader_GetByIndex(shader), definition);
    } else if (definition->kind == EFFECT_KIND_EFFECT) {
        const int32_t script = FindScriptByName(definition->targetName);
        if (script < 0)
            return nullptr;
        RValue made;
        SetUndefined(&made);
        RValue args[1];
        SetReal(&args[0], script);
        // The script index is the one argument, and the rooted dummy serves as self and other for
        // the constructor call.
        F_JSNewKSLObject(made, g_fx.dummy, g_fx.dummy, 1, args);
        if (ValueKind(made) != VALUE_OBJECT || made.pObj == nullptr) {
            ReleaseValue(&made);
            return nullptr;
        }
        host = made.pObj;
        AddNativeMethod(host, "@@Dispose@@", F_EffectDispose, 0);
        // The instance below holds the host from here on.
        GC_AddRoot(host);
        ReleaseValue(&made);
    } else {
        return nullptr;
    }
    // Rooting keeps the host and instance alive while the allocations below may collect. An effect
    // host is rooted twice in all and unrooted twice, so the counts balance.
    GC_AddRoot(host);
    auto* instance = new EffectInstance(host, definition);
    GC_AddRoot(instance);
    for (int32_t i = 0; i < definition->parameterCount; ++i) {
        const EffectParameterDef& p = definition->parameters[i];
        // Defaults are written first; layer setup may then overwrite them with the layer's own
        // values.
        instance->WriteParameterValue(p.name, p.type, p.Count(), p.defaults);
    }
    host->AddInt(kSingleLayer, 0, JS_ATTR_ALL);
    // The instance refers to the host from its construction, so the collector is told before the
    // roots go.
    GC_WriteBarrier(instance, host);
    GC_RemoveRoot(host);
    if (definition->kind == EFFECT_KIND_EFFECT)
        GC_RemoveRoot(host);
    // Once unrooted, the instance stays alive only through wherever the caller stores it, such as
    // a layer's effect.
    GC_RemoveRoot(instance);
    return instance;
}

void Effect_MakeValue(RValue* out, EffectInstance* instance)
{
    out->pObj = instance;
    out->flags = 0;
    // A null instance becomes undefined rather than a null object.
    out->kind = instance != nullptr ? VALUE_OBJECT : VALUE_UNDEFINED;
}

bool Effect_IsEffectInstance(const RValue* value)
{
    return InstanceOf(value) != nullptr;
}

VXObjectBase* Effect_GetFilterHost(const RValue* value)
{
    EffectInstance* instance = InstanceOf(value);
    // Returns the host of either kind of definition, not only of a filter.
    return instance != nullptr ? instance->m_host : nullptr;
}

void Effect_CallHostMethod(VXObjectBase* host, const char* method, int argc, RValue* args)
{
    if (host == nullptr || method == nullptr)
        return;
    RValue* member = host->FindMember(method);
    if (!IsMethod(member))
        return;
    // The call uses a copy of the member's value taken before running it, and its result is
    // released unused.
    RValue function = *member;
    RValue result;
    SetUndefined(&result);
    JS_CallMethod(host, host, &result, function.pObj, argc, args);
    ReleaseValue(&result);
}

namespace {

void SetLayerEffect(CRoom* room, CLayer* layer, EffectInstance* instance)
{
    RValue value;
    Effect_MakeValue(&value, instance);
    layer->SetEffect(value);
    // The room's effect layer list is what Effects_Step, Effect_BroadcastToLayers and Effects_End
    // walk.
    room->AddEffectLayer(layer->id);
}

// The effect a layer named "effect_…" or "filter_…" stands for.
std::string LayerEffectName(const char* layerName)
{
    // "effect_rain" becomes "_effect_rain", which makes a default definition an effect;
    // "filter_glow" becomes "_filter_glow", which makes it a filter.
    std::string name = "_";
    name += layerName;
    return name;
}

}  // namespace

void Effects_SetupLayerEffect(CRoom* room, CLayer* layer)
{
    if (room == nullptr || layer == nullptr)
        return;
    if (LayerEffectInfo* info = layer->effectInfo) {
        // A layer with effect info takes its type from that info.
        EffectInstance* instance = Effects_CreateEffect(info->type);
        if (instance == nullptr)
            return;
        SetLayerEffect(room, layer, instance);
        // The layer's own values overwrite the definition defaults written at creation.
        for (int32_t i = 0; i < info->paramCount; ++i) {
            const LayerEffectParam& p = info->params[i];
            instance->WriteParameterValue(p.name, p.kind, p.count, p.values);
        }
        if (instance->m_host != nullptr)
            instance->m_host->AddInt(kSingleLayer, info->affectsThisLayerOnly ? 1 : 0, JS_ATTR_ALL);
        return;
    }
    // A layer named by prefix gets an effect only while its effect is still undefined, so an
    // effect already set is kept.
    if ((Effect_HasPrefix(layer->name, "effect_") || Effect_HasPrefix(layer->name, "filter_")) &&
        ValueKind(layer->effect) == VALUE_UNDEFINED) {
        EffectInstance* instance = Effects_CreateEffect(LayerEffectName(layer->name).c_str());
        if (instance == nullptr)
            return;
        SetLayerEffect(room, layer, instance);
        if (instance->m_host != nullptr)
            instance->m_host->AddInt(kSingleLayer, 0, JS_ATTR_ALL);
    }
}

void Effects_Init()
{
    // Runs once until Effects_End clears the flag.
    if (g_fx.initialised)
        return;
    // Any earlier dummy is unrooted before a new one is rooted for constructor calls.
    if (g_fx.dummy != nullptr)
        GC_RemoveRoot(g_fx.dummy);
    g_fx.dummy = new CInstance(0, 0, 0, HiddenObjectIndex, false);
    GC_AddRoot(g_fx.dummy);
    for (int32_t r = 0; r < Room_Count(); ++r) {
        CRoom* room = Room_Find(r);
        for (CLayer* layer = room != nullptr ? room->m_pLayers : nullptr; layer != nullptr; layer = layer->next) {
            const bool named = Effect_HasPrefix(layer->name, "effect_") || Effect_HasPrefix(layer->name, "filter_");
            if (layer->effectInfo == nullptr && !named)
                continue;
            // A named layer's definition is stored even when setup then skips the layer because
            // its effect is already set.
            if (layer->effectInfo == nullptr)
                Effects_FindDefinition(LayerEffectName(layer->name).c_str());
            Effects_SetupLayerEffect(room, layer);
        }
    }
    g_fx.initialised = true;
}

void Effects_End()
{
    for (int32_t r = 0; r < Room_Count(); ++r) {
        CRoom* room = Room_Find(r);
        if (room == nullptr)
            continue;
        RValue undefined;
        SetUndefined(&undefined);
        // Each registered layer's effect is set to undefined before the list is cleared, which
        // drops the layers' references to their instances.
        for (int32_t id : room->m_effectLayerIds)
            if (CLayer* layer = Layer_FindById(room, id))
                layer->SetEffect(undefined);
        room->ClearEffectLayers();
    }
    if (g_fx.dummy != nullptr) {
        GC_RemoveRoot(g_fx.dummy);
        g_fx.dummy = nullptr;
    }
    // Every pooled surface that still exists is freed, in use or not, and Init may then run again.
    for (const PooledSurface& s : g_fx.pool)
        if (GR_Surface_Exists(s.surface))
            GR_Surface_Free(s.surface, false);
    g_fx.pool.clear();
    g_fx.initialised = false;
}

void Effects_Step(CRoom* room)
{
    if (room == nullptr)
        room = Room_Current();
    if (room != nullptr) {
        // Works on a copy of the id list, because step scripts may change the room's list.
        const std::vector<int32_t> ids = room->m_effectLayerIds;
        for (int32_t id : ids) {
            CLayer* layer = Layer_FindById(room, id);
            if (layer == nullptr)
                continue;
            // The enabled flag takes the requested value on each step, even for layers that are
            // then skipped.
            layer->effectEnabled = layer->effectEnabledRequested;
            EffectInstance* instance = InstanceOf(&layer->effect);
            // The frame stamp makes an instance shared by several layers step only once per frame.
            if (!layer->effectEnabled || !layer->visible || instance == nullptr ||
                instance->m_lastStepFrame == g_fx.frame)
                continue;
            Effect_CallHostMethod(instance->m_host, "step", 0, nullptr);
            instance->m_lastStepFrame = g_fx.frame;
        }
    }
    // Trimming runs before the frame advances; see Effects_TrimSurfacePool for the numbers.
    Effects_TrimSurfacePool();
    ++g_fx.frame;
}

void Effect_BroadcastToLayers(const char* method, CRoom* room, bool visibleOnly)
{
    if (room == nullptr)
        return;
    // A copy again, since called methods may change the list; visibleOnly skips hidden layers.
    const std::vector<int32_t> ids = room->m_effectLayerIds;
    for (int32_t id : ids) {
        CLayer* layer = Layer_FindById(room, id);
        if (layer == nullptr || (visibleOnly && !layer->visible))
            continue;
        if (EffectInstance* instance = InstanceOf(&layer->effect))
            Effect_CallHostMethod(instance->m_host, method, 0, nullptr);
    }
}

// ---- the surface pool ----------------------------------------------------------------------------

int32_t TempSurface_Acquire(int32_t width, int32_t height)
{
    for (PooledSurface& s : g_fx.pool)
        if (!s.inUse && s.width == width && s.height == height && GR_Surface_Exists(s.surface)) {
            s.inUse = true;
            return s.surface;
        }
    const int32_t id = GR_Surface_Create(width, height, -1);
    g_fx.pool.push_back({width, height, id, -1, true});
    return id;
}

void TempSurface_Release(int32_t id)
{
    for (PooledSurface& s : g_fx.pool)
        if (s.surface == id && s.inUse) {
            s.inUse = false;
            s.lastUsed = int32_t(g_fx.frame);
        }
}

void Effects_TrimSurfacePool()
{
    for (size_t i = 0; i < g_fx.pool.size();) {
        PooledSurface& s = g_fx.pool[i];
        // A surface released at frame 10 survives trims at frames 10 and 11 and is freed at frame
        // 12; a surface that no longer exists is dropped at once.
        const bool recent = s.inUse || g_fx.frame - s.lastUsed < 2;
        if (recent && GR_Surface_Exists(s.surface)) {
            ++i;
            continue;
        }
        if (GR_Surface_Exists(s.surface))
            GR_Surface_Free(s.surface, false);
        // Swap-remove: the last entry moves into this place and i does not advance, so the moved
        // entry is checked next.
        s = g_fx.pool.back();
        g_fx.pool.pop_back();
    }
}

int32_t Effects_PooledSurfaceCount()
{
    return int32_t(g_fx.pool.size());
}

int64_t Effects_FrameCounter()
{
    return g_fx.frame;
}

// ---- hooks -------------------------------------------------------------------------------------

void Effects_InstallHooks()
{
    LayerHooks.isEffectInstance = Effect_IsEffectInstance;
    // The draw hook gets the layer's effect object and calls the named host method with the layer
    // id as its one argument; objects that are not instances, and instances without a host, are
    // ignored.
    g_RoomDrawHooks.effectMethod = [](void* object, const char* method, int32_t layerId) {
        EffectInstance* instance = nullptr;
        auto* o = static_cast<VXObjectBase*>(object);
        if (o != nullptr && o->m_kind == OBJECT_KIND_EFFECTINSTANCE)
            instance = static_cast<EffectInstance*>(o);
        if (instance == nullptr || instance->m_host == nullptr)
            return;
        RValue arg;
        SetInt32Value(&arg, layerId);
        Effect_CallHostMethod(instance->m_host, method, 1, &arg);
    };
    // Room start reaches every registered layer, visible or not.
    RoomShellHooks.layerEffectsRoomStart = [] { Effect_BroadcastToLayers("room_start", Room_Current(), false); };
}
