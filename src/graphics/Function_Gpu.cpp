// The GPU-state, matrix and light built-ins ("3D.." registration step; see
// Function_Gpu.h). Every member is a thin wrapper over the render-state
// manager, the device's matrices and the built-in programs' lights; the only
// state kept here is the script matrix stack and the light records scripts
// read back.
#include "graphics/Function_Gpu.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Matrix.h"
#include "foundation/Thread_Mutex.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DefaultShaders.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

using graphics_builtins::Failed;
using graphics_builtins::MatrixResult;
using graphics_builtins::Need;

namespace {

// Gives every built-in the common signature of result, two instance pointers that are never used,
// argument count and arguments. The attributes keep members that ignore some parameters from
// causing warnings.
#define GPU_BUILTIN(name) \
    void name([[maybe_unused]] RValue& result, CInstance*, CInstance*, [[maybe_unused]] int argc, \
              [[maybe_unused]] RValue* args)

// A short accessor for the global render-state manager that every member below goes through.
RenderStateManager& RS()
{
    return g_RenderStateManager;
}

// State words are 32 bits. A float state holds the float's bit pattern, so it is reinterpreted
// rather than converted, which would give the raw integer.
double StateReal(uint32_t bits, bool isFloat)
{
    return isFloat ? double(BitsFloat(bits)) : double(bits);
}

// Casting to unsigned turns a negative stage into a huge value, so this one comparison refuses
// negatives as well as stages at or past kSamplerStageCount. For example, -1 becomes 4294967295.
uint32_t StageOk(int32_t stage)
{
    return uint32_t(stage) < uint32_t(kSamplerStageCount);
}

// The map format's keys: render states, then the sampler stems (a stage's key
// is the stem and the stage number).
struct StateKey {
    // The map key. For sampler entries it is only the stem, and the stage number is appended.
    const char* key;
    // The RS_ or SS_ state passed to the render-state manager.
    int id;
    // When set, the state word holds a float's bits, so it is converted through BitsFloat and
    // FloatBits instead of as an integer.
    bool isFloat;
};
// gpu_get_state writes these keys in this order. ApplyStateKey compares them whole, before it
// tries any sampler stem.
constexpr StateKey kRenderKeys[] = {
    {"blendenable", RS_AlphaBlendEnable, false},  {"ztestenable", RS_ZEnable, false},
    {"zfunc", RS_ZFunc, false},                   {"zwriteenable", RS_ZWriteEnable, false},
    {"fogenable", RS_FogEnable, false},           {"fogcolor", RS_FogColour, false},
    {"fogstart", RS_FogStart, true},              {"fogend", RS_FogEnd, true},
    {"cullmode", RS_CullMode, false},             {"srcblend", RS_SrcBlend, false},
    {"destblend", RS_DestBlend, false},           {"srcblendalpha", RS_SrcBlendAlpha, false},
    {"destblendalpha", RS_DestBlendAlpha, false}, {"sepalphaenable", RS_SeparateAlphaBlendEnable, false},
    {"colorwriteenable", RS_ColourWriteEnable, false}, {"alphatestenable", RS_AlphaTestEnable, false},
    {"alphatestref", RS_AlphaRef, false},         {"alphatestfunc", RS_AlphaFunc, false},
};
// Each stem gives one key per stage, such as "addressu0" and "addressu1". ApplyStateKey matches
// stems by prefix and stops at the first match, so a stem that began another stem would hide it.
constexpr StateKey kSamplerKeys[] = {
    {"magfilter", SS_MagFilter, false}, {"minfilter", SS_MinFilter, false}, {"mipfilter", SS_MipFilter, false},
    {"addressu", SS_AddressU, false},   {"addressv", SS_AddressV, false},   {"mipmip", SS_MinMip, true},
    {"maxmip", SS_MaxMip, true},        {"mipbias", SS_MipBias, true},      {"maxaniso", SS_MaxAniso, false},
    {"mipenable", SS_MipEnable, false},
};

// ---- render-state setters ---------------------------------------------------------

// Setters answer -1 and raise their message on a wrong count.
bool SetterBegin(RValue& result, int argc, int wanted, const char* message)
{
    // The -1 answer is written before the count is checked, so it stands for a refused call and
    // for a successful setter alike.
    SetResultReal(result, -1);
    if (argc == wanted)
        return true;
    RaiseRuntimeErrorText(message);
    return false;
}

GPU_BUILTIN(gpu_set_blendenable)
{
    // Blend and z-test enable store the integer argument as given, while z-write and alpha-test
    // enable below store only 1 or 0 through GetArgBool.
    if (SetterBegin(result, argc, 1,
                    "gpu_set_blendenable() - wrong number of parameters (takes a single true\false parameter)"))
        RS().SetRenderState(RS_AlphaBlendEnable, uint32_t(GetArgInt32(args, 0)));
}

GPU_BUILTIN(gpu_set_ztestenable)
{
    if (SetterBegin(result, argc, 1,
                    "gpu_set_ztestenable() - wrong number of parameters (takes a single true\false parameter)"))
        RS().SetRenderState(RS_ZEnable, uint32_t(GetArgInt32(args, 0)));
}

GPU_BUILTIN(gpu_set_zfunc)
{
    // The comparison value goes to the manager unchecked; gpu_get_zfunc returns it unchanged.
    if (SetterBegin(result, argc, 1, "gpu_set_zfunc() - should be passed a single parameter"))
        RS().SetRenderState(RS_ZFunc, uint32_t(GetArgInt32(args, 0)));
}

GPU_BUILTIN(gpu_set_zwriteenable)
{
    if (SetterBegin(result, argc, 1,
                    "gpu_set_zwriteenable() - wrong number of parameters (takes a single true\false parameter)"))
        RS().SetRenderState(RS_ZWriteEnable, GetArgBool(args, 0) ? 1u : 0u);
}

GPU_BUILTIN(gpu_set_cullmode)
{
    if (SetterBegin(result, argc, 1, "gpu_set_cullmode() - should be passed a single parameter"))
        RS().SetRenderState(RS_CullMode, uint32_t(GetArgInt32(args, 0)));
}

GPU_BUILTIN(gpu_set_alphatestenable)
{
    if (SetterBegin(result, argc, 1,
                    "gpu_set_alphatestenable() - wrong number of parameters (takes a single true\false parameter)"))
        RS().SetRenderState(RS_AlphaTestEnable, GetArgBool(args, 0) ? 1u : 0u);
}

GPU_BUILTIN(gpu_set_alphatestref)
{
    if (SetterBegin(result, argc, 1,
                    "gpu_set_alphatestref() - wrong number of parameters (takes a single alpha value (0-255) "
                    "parameter)"))
        RS().SetRenderState(RS_AlphaRef, uint32_t(GetArgInt32(args, 0)));
}

// The values of a member that takes either separate arguments or one array:
// where they are and how many. Null after raising a message.
RValue* ValuesOf(int argc, RValue* args, int wanted, bool atLeast, const char* countMessage,
                 const char* arrayMessage)
{
    // Separate arguments are accepted only when there are exactly wanted of them. Otherwise there
    // must be a single array argument with exactly wanted items, or at least wanted when atLeast
    // is set.
    if (argc == wanted)
        return args;
    if (argc != 1) {
        RaiseRuntimeErrorText(countMessage);
        return nullptr;
    }
    // An array passed to gpu_set_blendmode_ext may have three or more items, because atLeast lets
    // the extra items through and only the first two are read.
    const int32_t n = ArrayLengthOrMinusOne(&args[0]);
    if (ValueKind(args[0]) != VALUE_ARRAY || args[0].pArray == nullptr || (atLeast ? n < wanted : n != wanted)) {
        RaiseRuntimeErrorText(arrayMessage);
        return nullptr;
    }
    // The array's item storage is returned in place of the argument list, so callers index it with
    // the same GetArg calls.
    return args[0].pArray->m_items;
}

GPU_BUILTIN(gpu_set_fog)
{
    SetResultReal(result, -1);
    RValue* v = ValuesOf(argc, args, 4, false,
                         "gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))",
                         "gpu_set_fog() - invalid array (must be 4 values)");
    if (v == nullptr)
        return;
    // All four values are read before the Failed() check, so a bad argument stops the member
    // before any state changes.
    const int32_t enable = GetArgInt32(v, 0), colour = GetArgInt32(v, 1);
    const float start = GetArgFloat(v, 2), end = GetArgFloat(v, 3);
    if (Failed())
        return;
    // The enable state is always written. When fog is turned off, colour, start and end keep
    // whatever values they held before.
    RS().SetRenderState(RS_FogEnable, uint32_t(enable));
    if (enable == 0)
        return;
    // Only the low 24 bits of the colour are kept and the top byte is forced to 0xFF. For example,
    // 0x123456 is stored as 0xFF123456, and gpu_get_fog returns it that way.
    RS().SetRenderState(RS_FogColour, (uint32_t(colour) & 0xFFFFFFu) | 0xFF000000u);
    // Start and end are stored as float bit patterns; gpu_get_fog and gpu_get_state turn them back
    // through BitsFloat.
    RS().SetRenderState(RS_FogStart, FloatBits(start));
    RS().SetRenderState(RS_FogEnd, FloatBits(end));
}

// All five states are written together, so the colour factors, the alpha factors and the
// separate-alpha flag always agree. gpu_get_blendmode depends on the alpha factors matching the
// colour factors to recognise a mode.
void SetBlend(uint32_t src, uint32_t dest, uint32_t srcAlpha, uint32_t destAlpha, bool separate)
{
    RS().SetRenderState(RS_SrcBlend, src);
    RS().SetRenderState(RS_DestBlend, dest);
    RS().SetRenderState(RS_SrcBlendAlpha, srcAlpha);
    RS().SetRenderState(RS_DestBlendAlpha, destAlpha);
    RS().SetRenderState(RS_SeparateAlphaBlendEnable, separate ? 1u : 0u);
}

GPU_BUILTIN(gpu_set_blendmode)
{
    if (!SetterBegin(result, argc, 1, "gpu_set_blendmode() - should be passed a single parameter"))
        return;
    const int32_t mode = GetArgInt32(args, 0);
    if (Failed())
        return;
    // Mode 0, and any mode other than 1 to 3, gets the pair (5, 6). gpu_get_blendmode maps the
    // same four pairs back to 0 through 3.
    uint32_t src = 5, dest = 6;
    if (mode == 1)
        dest = 2;
    else if (mode == 2)
        dest = 4;
    else if (mode == 3)
        src = 1, dest = 4;
    SetBlend(src, dest, src, dest, false);
}

GPU_BUILTIN(gpu_set_blendmode_ext)
{
    SetResultReal(result, -1);
    RValue* v = ValuesOf(argc, args, 2, true, "gpu_set_blendmode_ext() - should be passed two parameters",
                         "gpu_set_blendmode_ext() - invalid array (must be 2 values)");
    if (v == nullptr)
        return;
    // Both factors are used for colour and alpha alike, with separate alpha turned off.
    const uint32_t src = uint32_t(GetArgInt32(v, 0)), dest = uint32_t(GetArgInt32(v, 1));
    if (!Failed())
        SetBlend(src, dest, src, dest, false);
}

GPU_BUILTIN(gpu_set_blendmode_ext_sepalpha)
{
    SetResultReal(result, -1);
    RValue* v = ValuesOf(argc, args, 4, false, "gpu_set_blendmode_ext_sepalpha() - should be passed four parameters",
                         "gpu_set_blendmode_ext_sepalpha() - invalid array (must be 4 values)");
    if (v == nullptr)
        return;
    // The four factors are all read before the Failed() check, and separate alpha is turned on
    // only when they all converted.
    const uint32_t src = uint32_t(GetArgInt32(v, 0)), dest = uint32_t(GetArgInt32(v, 1)),
                   srcAlpha = uint32_t(GetArgInt32(v, 2)), destAlpha = uint32_t(GetArgInt32(v, 3));
    if (!Failed())
        SetBlend(src, dest, srcAlpha, destAlpha, true);
}

GPU_BUILTIN(gpu_set_colourwriteenable)
{
    SetResultReal(result, -1);
    RValue* v = ValuesOf(argc, args, 4, false, "gpu_set_colourwriteenable() - should be passed four parameters",
                         "gpu_set_colourwriteenable() - invalid array (must be 4 values)");
    if (v == nullptr)
        return;
    // Bit i is set when value i is nonzero. For example, (1, 0, 1, 1) gives 1 | 4 | 8 = 13;
    // gpu_get_colourwriteenable unpacks the bits in the same order.
    uint32_t mask = 0;
    for (int i = 0; i < 4; i++)
        mask |= GetArgInt32(v, i) != 0 ? 1u << i : 0u;
    if (!Failed())
        RS().SetRenderState(RS_ColourWriteEnable, mask);
}

// ---- sampler-state setters --------------------------------------------------------

enum SamplerValue { kFilterFlag, kRepeatFlag, kWhole, kReal, kAniso };
struct SamplerSetter {
    // The count message for the form that sets every stage.
    const char* plainMessage;
    // The count message for the _ext form, which takes the stage first and the value second.
    const char* extMessage;
    // The sampler state that is written. Filter and repeat also write a second state in SetStage.
    int state;
    // How the value argument becomes the state word in SamplerWord.
    SamplerValue value;
};
constexpr SamplerSetter kSamplerSetters[] = {
    {"gpu_set_texfilter() - should be passed a single parameter",
     "gpu_set_texfilter_ext() - incorrect number of parameters, should be (stage,linear)", SS_MagFilter, kFilterFlag},
    {"gpu_set_texrepeat() - should be passed a single parameter",
     "gpu_set_texrepeat_ext() - incorrect number of parameters, should be (stage,repeat)", SS_AddressU, kRepeatFlag},
    {"gpu_set_texmipfilter() - should be passed a single parameter",
     "gpu_set_texmipfilter_ext() - incorrect number of parameters, should be (stage,filter)", SS_MipFilter, kWhole},
    {"gpu_set_texmipbias() - should be passed a single parameter",
     "gpu_set_texmipbias_ext() - incorrect number of parameters, should be (stage,bias)", SS_MipBias, kReal},
    {"gpu_set_texminmip() - should be passed a single parameter",
     "gpu_set_texminmip_ext() - incorrect number of parameters, should be (stage,minmip)", SS_MinMip, kReal},
    {"gpu_set_texmaxmip() - should be passed a single parameter",
     "gpu_set_texmaxmip_ext() - incorrect number of parameters, should be (stage,maxmip)", SS_MaxMip, kReal},
    {"gpu_set_texmaxaniso() - should be passed a single parameter",
     "gpu_set_texmaxaniso_ext() - incorrect number of parameters, should be (stage,maxaniso)", SS_MaxAniso, kAniso},
    {"gpu_set_texmipenable() - should be passed a single parameter",
     "gpu_set_texmipenable_ext() - incorrect number of parameters, should be (stage,mipenable)", SS_MipEnable, kWhole},
};

// The value argument at index as the sampler state's word; false when it is
// refused (anisotropy outside 1..16, with the console diagnostic).
bool SamplerWord(const SamplerSetter& s, RValue* args, int index, uint32_t* word)
{
    switch (s.value) {
    case kFilterFlag: *word = GetArgBool(args, index) ? 1u : 0u; break;
    // Repeat is stored inverted, so true gives 0 and false gives 1. The kIsZero read in the
    // getters turns the word back into the script's flag.
    case kRepeatFlag: *word = GetArgBool(args, index) ? 0u : 1u; break;
    case kWhole: *word = uint32_t(GetArgInt32(args, index)); break;
    case kReal: *word = FloatBits(GetArgFloat(args, index)); break;
    case kAniso:
        *word = uint32_t(GetArgInt32(args, index));
        // The subtraction is unsigned, so 0 wraps to 4294967295 and 17 gives 16. Both exceed 15
        // and are refused, while 1 through 16 give 0 through 15 and pass.
        if (*word - 1u > 15u) {
            // The range diagnostic is printed only when the argument itself converted, so a
            // conversion error is not followed by a second message.
            if (!Failed())
                g_pConsole->Output("gpu_set_tex_max_aniso() - value must be between 1 and 16\n");
            return false;
        }
        break;
    }
    // A conversion error in any of the other cases also refuses the value here.
    return !Failed();
}

void SetStage(const SamplerSetter& s, int stage, uint32_t word)
{
    // The stage is not checked here; SamplerSetAll loops only over valid stages, and
    // SamplerSetStage checks with StageOk first.
    RS().SetSamplerState(stage, s.state, word);
    // Filtering sets the minifying filter too, repeating the second axis.
    if (s.value == kFilterFlag)
        RS().SetSamplerState(stage, SS_MinFilter, word);
    else if (s.value == kRepeatFlag)
        RS().SetSamplerState(stage, SS_AddressV, word);
}

template <int I>
GPU_BUILTIN(SamplerSetAll)
{
    const SamplerSetter& s = kSamplerSetters[I];
    uint32_t word = 0;
    // The value is converted once and the same word is written to every stage.
    if (!SetterBegin(result, argc, 1, s.plainMessage) || !SamplerWord(s, args, 0, &word))
        return;
    for (int stage = 0; stage < kSamplerStageCount; stage++)
        SetStage(s, stage, word);
}

template <int I>
GPU_BUILTIN(SamplerSetStage)
{
    const SamplerSetter& s = kSamplerSetters[I];
    uint32_t word = 0;
    if (!SetterBegin(result, argc, 2, s.extMessage) || !SamplerWord(s, args, 1, &word))
        return;
    // The stage is read after the value has been accepted. A stage outside the range is skipped
    // without an error, and the answer stays -1.
    const int32_t stage = GetArgInt32(args, 0);
    if (!Failed() && StageOk(stage))
        SetStage(s, stage, word);
}

// ---- getters ----------------------------------------------------------------------

bool GetterBegin(RValue& result, int argc, int wanted, double initial, const char* message)
{
    // The initial answer is written before the count check, so a wrong count returns it. It is 0
    // or -1 depending on the getter.
    SetResultReal(result, initial);
    if (argc == wanted)
        return true;
    RaiseRuntimeErrorText(message);
    return false;
}

enum GetterValue { kFlag, kNumber };
struct RenderGetter {
    // The count message raised when arguments are passed.
    const char* message;
    // The render state that is read.
    int state;
    // kFlag reduces the word to 1 or 0, and kNumber returns it unchanged.
    GetterValue value;
};
constexpr RenderGetter kRenderGetters[] = {
    {"gpu_get_blendenable() - shouldn't take any arguments", RS_AlphaBlendEnable, kFlag},
    {"gpu_get_ztestenable() - shouldn't take any arguments", RS_ZEnable, kFlag},
    {"gpu_get_zfunc() - shouldn't take any arguments", RS_ZFunc, kNumber},
    {"gpu_get_zwriteenable() - shouldn't take any arguments", RS_ZWriteEnable, kFlag},
    {"gpu_get_cullmode() - shouldn't take any arguments", RS_CullMode, kNumber},
    {"gpu_get_blendmode_src() - shouldn't take any arguments", RS_SrcBlend, kNumber},
    {"gpu_get_blendmode_dest() - shouldn't take any arguments", RS_DestBlend, kNumber},
    {"gpu_get_blendmode_srcalpha() - shouldn't take any arguments", RS_SrcBlendAlpha, kNumber},
    {"gpu_get_blendmode_destalpha() - shouldn't take any arguments", RS_DestBlendAlpha, kNumber},
    {"gpu_get_alphatestenable() - shouldn't take any arguments", RS_AlphaTestEnable, kFlag},
    {"gpu_get_alphatestref() - shouldn't take any arguments", RS_AlphaRef, kNumber},
};

template <int I>
GPU_BUILTIN(RenderGet)
{
    const RenderGetter& g = kRenderGetters[I];
    if (!GetterBegin(result, argc, 0, 0, g.message))
        return;
    const uint32_t v = RS().GetRenderState(g.state);
    // Any nonzero flag word reads as 1; for example, a stored 5 reads as 1.
    SetResultReal(result, g.value == kFlag ? (v != 0 ? 1.0 : 0.0) : double(v));
}

GPU_BUILTIN(gpu_get_fog)
{
    // There is no count check. The answer is always four items: enable as 1 or 0, the colour word
    // as stored, and start and end decoded from their float bits.
    CreateArrayFromReals(&result, 4, RS().GetRenderState(RS_FogEnable) != 0 ? 1.0 : 0.0,
                         double(RS().GetRenderState(RS_FogColour)), double(BitsFloat(RS().GetRenderState(RS_FogStart))),
                         double(BitsFloat(RS().GetRenderState(RS_FogEnd))));
}

GPU_BUILTIN(gpu_get_blendmode)
{
    if (!GetterBegin(result, argc, 0, -1, "gpu_get_blendmode() - shouldn't take any arguments"))
        return;
    const uint32_t src = RS().GetRenderState(RS_SrcBlend), dest = RS().GetRenderState(RS_DestBlend);
    // When the alpha factors differ from the colour factors, no single mode describes the state,
    // and the answer stays -1.
    if (RS().GetRenderState(RS_SrcBlendAlpha) != src || RS().GetRenderState(RS_DestBlendAlpha) != dest)
        return;
    // A pair that gpu_set_blendmode never produces also answers -1.
    int mode = -1;
    if (src == 1 && dest == 4)
        mode = 3;
    else if (src == 5 && dest == 2)
        mode = 1;
    else if (src == 5 && dest == 4)
        mode = 2;
    else if (src == 5 && dest == 6)
        mode = 0;
    SetResultReal(result, mode);
}

GPU_BUILTIN(gpu_get_blendmode_ext)
{
    if (GetterBegin(result, argc, 0, -1, "gpu_get_blendmode_ext() - shouldn't take any arguments"))
        CreateArrayFromReals(&result, 2, double(RS().GetRenderState(RS_SrcBlend)),
                             double(RS().GetRenderState(RS_DestBlend)));
}

GPU_BUILTIN(gpu_get_blendmode_ext_sepalpha)
{
    if (GetterBegin(result, argc, 0, -1, "gpu_get_blendmode_ext_sepalpha() - shouldn't take any arguments"))
        CreateArrayFromReals(&result, 4, double(RS().GetRenderState(RS_SrcBlend)),
                             double(RS().GetRenderState(RS_DestBlend)), double(RS().GetRenderState(RS_SrcBlendAlpha)),
                             double(RS().GetRenderState(RS_DestBlendAlpha)));
}

GPU_BUILTIN(gpu_get_colourwriteenable)
{
    if (!GetterBegin(result, argc, 0, 0, "gpu_get_colorwriteenable_r() - shouldn't take any arguments"))
        return;
    const uint32_t mask = RS().GetRenderState(RS_ColourWriteEnable);
    // Bit i becomes item i, which mirrors gpu_set_colourwriteenable.
    CreateArrayFromReals(&result, 4, double(mask & 1), double(mask >> 1 & 1), double(mask >> 2 & 1),
                         double(mask >> 3 & 1));
}

// kIsOne is true only when the word is exactly 1, and kIsZero only when it is 0. kWord returns the
// word unchanged, and kFloatWord decodes the float bits.
enum SamplerRead { kIsOne, kIsZero, kWord, kFloatWord };
struct SamplerGetter {
    // The count message for the plain form, which takes no arguments.
    const char* plainMessage;
    // The count message for the _ext form, which takes a stage index.
    const char* extMessage;
    // The sampler state that is read.
    int state;
    // How the state word is turned into the answer.
    SamplerRead read;
    // The answer returned on a wrong count or a refused stage.
    double initial;
};
constexpr SamplerGetter kSamplerGetters[] = {
    {"gpu_get_texfilter() - shouldn't take any arguments",
     "gpu_get_texfilter_ext() - wrong number of arguments - should take stage index", SS_MagFilter, kIsOne, 0},
    {"gpu_get_texrepeat() - shouldn't take any arguments",
     "gpu_get_texrepeat_ext() - wrong number of arguments - should take stage index", SS_AddressU, kIsZero, 0},
    {"gpu_get_texmipfilter() - shouldn't take any arguments",
     "gpu_get_texmipfilter_ext() - incorrect number of parameters, should take stage index", SS_MipFilter, kWord, -1},
    {"gpu_get_texmipbias() - shouldn't take any parameters",
     "gpu_get_texmipbias_ext() - incorrect number of parameters, should take stage index", SS_MipBias, kFloatWord, -1},
    {"gpu_get_texminmip() - shouldn't take any parameters",
     "gpu_get_texminmip_ext() - incorrect number of parameters, should take stage index", SS_MinMip, kFloatWord, -1},
    {"gpu_get_texmaxmip() - shouldn't take any parameters", "gpu_get_texmaxmip_ext() - should take stage index",
     SS_MaxMip, kFloatWord, -1},
    {"gpu_get_texmaxaniso() - shouldn't take any parameters", "gpu_get_texmaxaniso_ext() - should take stage index",
     SS_MaxAniso, kWord, -1},
    {"gpu_get_texmipenable() - shouldn't take any parameters", "gpu_get_texmipenable_ext() - should take stage index",
     SS_MipEnable, kWord, -1},
};

void SamplerResult(RValue& result, const SamplerGetter& g, int stage)
{
    // The stage must already be valid; SamplerGetFirst passes 0, and SamplerGetStage checks with
    // StageOk first.
    const uint32_t v = RS().GetSamplerState(stage, g.state);
    switch (g.read) {
    case kIsOne: SetResultReal(result, v == 1 ? 1 : 0); break;
    case kIsZero: SetResultReal(result, v == 0 ? 1 : 0); break;
    case kWord: SetResultReal(result, double(v)); break;
    case kFloatWord: SetResultReal(result, double(BitsFloat(v))); break;
    }
}

template <int I>
GPU_BUILTIN(SamplerGetFirst)
{
    // The plain getter reads stage 0 only, even though the plain setter writes every stage.
    const SamplerGetter& g = kSamplerGetters[I];
    if (GetterBegin(result, argc, 0, g.initial, g.plainMessage))
        SamplerResult(result, g, 0);
}

template <int I>
GPU_BUILTIN(SamplerGetStage)
{
    const SamplerGetter& g = kSamplerGetters[I];
    if (!GetterBegin(result, argc, 1, g.initial, g.extMessage))
        return;
    const int32_t stage = GetArgInt32(args, 0);
    // A stage outside the range is skipped without an error, and the initial answer stands.
    if (!Failed() && StageOk(stage))
        SamplerResult(result, g, stage);
}

// ---- the state stack and state maps -----------------------------------------------

GPU_BUILTIN(gpu_push_state)
{
    // Both members go straight to the manager's own state stack, which is separate from the script
    // matrix stack below.
    RS().PushStates();
}

GPU_BUILTIN(gpu_pop_state)
{
    RS().PopStates(false);
}

GPU_BUILTIN(gpu_get_state)
{
    // -1 is the answer when the new map cannot be found in the table.
    SetResultReal(result, -1);
    // The lock is held while the map is created and filled, and the guard releases it on every
    // return.
    MutexLock lock(DsMutex_Get());
    // A map with no pairs is created and then filled key by key.
    const int32_t handle = DsMap_CreateFromPairs(0, nullptr, nullptr, nullptr);
    CDS_Map* map = static_cast<CDS_Map*>(DsTable(DS_KIND_MAP).Get(handle));
    if (map == nullptr)
        return;
    // Float states go into the map as numbers through StateReal, so the same key and value can be
    // passed back to gpu_set_state.
    for (const StateKey& k : kRenderKeys)
        map->AddStringKey(k.key, nullptr, StateReal(RS().GetRenderState(k.id), k.isFloat));
    // The buffer holds a stem of at most nine characters plus the stage digits; snprintf would cut
    // off anything longer.
    char key[32];
    for (const StateKey& k : kSamplerKeys)
        for (int stage = 0; stage < kSamplerStageCount; stage++) {
            // Keys are the stem directly followed by the stage, such as "minfilter2".
            std::snprintf(key, sizeof key, "%s%d", k.key, stage);
            map->AddStringKey(key, nullptr, StateReal(RS().GetSamplerState(stage, k.id), k.isFloat));
        }
    // The answer is the new map's handle.
    SetResultReal(result, handle);
}

uint32_t StateWord(RValue* value, bool isFloat)
{
    // This reverses StateReal: float states become their bit pattern, and the others are read as
    // int32 and reinterpreted as unsigned.
    return isFloat ? FloatBits(GetArgFloat(value, 0)) : uint32_t(GetArgInt32(value, 0));
}

// The stage after a sampler stem: decimal digits, none meaning stage 0; -1
// for anything beyond the eight stages (read without overflow).
int StageDigits(const char* digits)
{
    int stage = 0;
    // Reading stops at the first character that is not a digit, so "magfilter3x" gives 3 and
    // "magfilter" gives 0.
    for (const char* p = digits; *p >= '0' && *p <= '9'; p++) {
        stage = stage * 10 + (*p - '0');
        // The stage is checked after each digit. For example, "12" gives 1, then 12, which is
        // refused at once, so a long run of digits never grows the number.
        if (stage >= kSamplerStageCount)
            return -1;
    }
    return stage;
}

void ApplyStateKey(const char* key, RValue* value)
{
    // Render keys must match the whole key, and the first match ends the search.
    for (const StateKey& k : kRenderKeys)
        if (std::strcmp(key, k.key) == 0) {
            const uint32_t word = StateWord(value, k.isFloat);
            if (!Failed())
                RS().SetRenderState(k.id, word);
            return;
        }
    for (const StateKey& k : kSamplerKeys) {
        const size_t n = std::strlen(k.key);
        // Sampler stems only need to begin the key; what follows is read as the stage.
        if (std::strncmp(key, k.key, n) != 0)
            continue;
        const int stage = StageDigits(key + n);
        // The value is converted before the stage is tested, so a bad value raises its error even
        // when the stage is out of range. A refused stage on its own is skipped silently.
        const uint32_t word = StateWord(value, k.isFloat);
        if (stage >= 0 && !Failed())
            RS().SetSamplerState(stage, k.id, word);
        // The first stem that matches ends the search whether or not it set anything. Keys
        // matching nothing are ignored.
        return;
    }
}

GPU_BUILTIN(gpu_set_state)
{
    SetResultReal(result, -1);
    if (argc != 1) {
        RaiseRuntimeErrorText("gpu_set_state() - wrong number of arguments - should take ds_map");
        return;
    }
    // Held by a guard: an error raised below unwinds through it.
    MutexLock lock(DsMutex_Get());
    // The handle is read only after the lock is taken, so the lookup below happens under it.
    const int32_t handle = GetArgInt32(args, 0);
    if (Failed())
        return;
    CDS_Map* map = static_cast<CDS_Map*>(DsTable(DS_KIND_MAP).Get(handle));
    if (map == nullptr) {
        RaiseRuntimeErrorText("gpu_set_state() - ds_map index is invalid");
        return;
    }
    // Pairs are applied in the map's iteration order. Only string keys with text are used; keys of
    // any other kind are skipped.
    for (DsMapNode* node = map->FindFirst(); node != nullptr; node = map->Next(node))
        if (ValueKind(node->key) == VALUE_STRING) {
            const char* key = node->key.pRefString != nullptr ? node->key.pRefString->text : nullptr;
            if (key != nullptr)
                ApplyStateKey(key, &node->value);
        }
}

// ---- matrices ---------------------------------------------------------------------

// A script array's first elements as floats (missing ones 0); its length, or
// -1 when the value is no array.
int32_t ReadMatrix(const RValue& value, float* m)
{
    if (ValueKind(value) != VALUE_ARRAY || value.pArray == nullptr)
        return -1;
    const RefDynamicArrayOfRValue* a = value.pArray;
    // All sixteen floats are always filled: items past the array's end become 0, and items past
    // sixteen are ignored. For example, a 9-item array fills m[9] to m[15] with 0 and returns 9,
    // which callers then compare with 16.
    for (int i = 0; i < 16; i++)
        m[i] = i < a->m_length ? float(ValueToReal(a->m_items[i])) : 0.0f;
    return a->m_length;
}

// The row-major identity; StackClear uses it to reset the base of the script stack.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

bool MatrixKindOk(int32_t kind)
{
    // The unsigned cast refuses negative kinds; kinds from 0 up to MATRIX_WORLD inclusive pass.
    if (uint32_t(kind) <= uint32_t(MATRIX_WORLD))
        return true;
    RaiseRuntimeErrorText("Illegal matrix type");
    return false;
}

GPU_BUILTIN(matrix_get)
{
    if (!Need(argc, 1))
        return;
    const int32_t kind = GetArgInt32(args, 0);
    if (Failed() || !MatrixKindOk(kind))
        return;
    float m[16];
    // The device's matrix of that kind is copied out and returned as a 16-item array.
    GR_Core_GetMatrix(kind, m);
    MatrixResult(result, m);
}

GPU_BUILTIN(matrix_set)
{
    if (argc != 2)
        return;
    const int32_t kind = GetArgInt32(args, 0);
    if (Failed() || !MatrixKindOk(kind))
        return;
    float m[16];
    const int32_t n = ReadMatrix(args[1], m);
    if (n < 0) {
        RaiseRuntimeErrorText("Illegal argument type, expecting matrix");
        return;
    }
    if (n != 16) {
        RaiseRuntimeErrorText("Illegal matrix");
        return;
    }
    // A world matrix is stored after the matrices are marked dirty, and the view from the matrices
    // is not worked out again.
    if (kind == MATRIX_WORLD) {
        GR_Core_MarkMatricesDirty();
        GR_Core_SetMatrix(MATRIX_WORLD, m);
        return;
    }
    // Setting the view or the projection reads the other from the device, so
    // GR_Core_ViewFromMatrices always gets both.
    float view[16], projection[16];
    if (kind == MATRIX_VIEW) {
        GR_Core_GetMatrix(MATRIX_PROJECTION, projection);
        // The device's projection carries the target's y flip; the culling
        // rectangle is worked out without it.
        if (TargetYFlip != -1)
            for (int r = 0; r < 4; r++)
                projection[r * 4 + 1] = -projection[r * 4 + 1];
        // The new view is used as given; only a projection read back from the device gets its y
        // flip undone.
        std::memcpy(view, m, sizeof view);
        GR_Core_SetMatrix(MATRIX_VIEW, m);
    } else {
        // When the projection is set, it is used as given, and the view comes from the device.
        GR_Core_GetMatrix(MATRIX_VIEW, view);
        std::memcpy(projection, m, sizeof projection);
        GR_Core_SetMatrix(MATRIX_PROJECTION, m);
    }
    GR_Core_ViewFromMatrices(view, projection, nullptr, nullptr);
}

GPU_BUILTIN(matrix_build_identity)
{
    MatrixResult(result, kIdentity);
}

GPU_BUILTIN(matrix_build)
{
    if (argc != 9) {
        RaiseRuntimeErrorText("Illegal argument count or type");
        return;
    }
    // The arguments are the translation x, y and z, then the rotation in degrees about x, y and z,
    // then the scale along x, y and z.
    float a[9];
    for (int i = 0; i < 9; i++)
        a[i] = GetArgFloat(args, i);
    if (Failed())
        return;
    // Degrees are turned into radians by multiplying by pi/180.
    const float rad = 0.017453292f;
    const float ax = a[3] * rad, ay = a[4] * rad, az = a[5] * rad;
    const float sx = std::sin(ax), cx = std::cos(ax), sy = std::sin(ay), cy = std::cos(ay), sz = std::sin(az),
                cz = std::cos(az);
    const float xs = a[6], ys = a[7], zs = a[8];
    // Column j of the rotation is multiplied by scale j, and the translation goes in items 12 to
    // 14, where matrix_transform_vertex adds it. With angles 0 and scales 1, every sine is 0 and
    // every cosine is 1, so the upper 3x3 becomes the identity.
    const float m[16] = {(cy * cz + sx * sy * sz) * xs, (sx * sy * cz - cy * sz) * ys, sy * cx * zs, 0,
                         cx * sz * xs, cx * cz * ys, -sx * zs, 0,
                         (sx * cy * sz - sy * cz) * xs, (sy * sz + sx * cy * cz) * ys, cx * cy * zs, 0,
                         a[0], a[1], a[2], 1};
    MatrixResult(result, m);
}

GPU_BUILTIN(matrix_build_lookat)
{
    if (!Need(argc, 9))
        return;
    float v[9];
    for (int i = 0; i < 9; i++)
        v[i] = GetArgFloat(args, i);
    if (Failed())
        return;
    float m[16];
    // The nine arguments are passed as three consecutive xyz triples.
    Matrix_LookAt(m, v, v + 3, v + 6);
    MatrixResult(result, m);
}

// The four projection arguments; false after an error.
bool ProjectionArgs(int argc, RValue* args, float* v)
{
    if (!Need(argc, 4))
        return false;
    for (int i = 0; i < 4; i++)
        v[i] = GetArgFloat(args, i);
    // All four values are converted before any check, and one Failed() test covers them all.
    return !Failed();
}

GPU_BUILTIN(matrix_build_projection_ortho)
{
    float v[4], m[16];
    if (!ProjectionArgs(argc, args, v))
        return;
    Matrix_Ortho(m, v[0], v[1], v[2], v[3]);
    MatrixResult(result, m);
}

GPU_BUILTIN(matrix_build_projection_perspective)
{
    float v[4], m[16];
    if (!ProjectionArgs(argc, args, v))
        return;
    // A zero width or height is refused before a matrix is built.
    if (v[0] == 0.0f || v[1] == 0.0f) {
        RaiseRuntimeErrorText("matrix_build_projection_perspective() - can't have width or height of zero");
        return;
    }
    Matrix_Perspective(m, v[0], v[1], v[2], v[3]);
    MatrixResult(result, m);
}

GPU_BUILTIN(matrix_build_projection_perspective_fov)
{
    float v[4], m[16];
    if (!ProjectionArgs(argc, args, v))
        return;
    if (v[0] == 0.0f || v[1] == 0.0f) {
        RaiseRuntimeErrorText("matrix_build_projection_perspective_fov() - can't have fov or aspect of zero");
        return;
    }
    // Only the field of view is turned from degrees into radians; the aspect ratio and the two
    // planes are passed as given.
    Matrix_PerspectiveFov(m, v[0] * 0.017453292f, v[1], v[2], v[3]);
    MatrixResult(result, m);
}

GPU_BUILTIN(matrix_multiply)
{
    if (argc != 2) {
        RaiseRuntimeError("Illegal argument count expected 2 got %d", argc);
        return;
    }
    float a[16], b[16], m[16];
    // Both arguments are read before either is checked, so the type error takes precedence over
    // the length error whichever argument is at fault.
    const int32_t na = ReadMatrix(args[0], a), nb = ReadMatrix(args[1], b);
    if (na < 0 || nb < 0) {
        RaiseRuntimeErrorText("Illegal argument type expected array");
        return;
    }
    if (na != 16 || nb != 16) {
        RaiseRuntimeErrorText("Illegal matrix expected array with 16 elements");
        return;
    }
    Matrix_Multiply(m, a, b);
    MatrixResult(result, m);
}

GPU_BUILTIN(matrix_transform_vertex)
{
    if (!Need(argc, 4))
        return;
    float m[16];
    if (ReadMatrix(args[0], m) < 0) {
        RaiseRuntimeErrorText("Illegal argument type");
        return;
    }
    const float x = GetArgFloat(args, 1), y = GetArgFloat(args, 2), z = GetArgFloat(args, 3);
    if (Failed())
        return;
    // The point is treated as a row vector with w = 1, and the fourth column is not used. For
    // example, an identity matrix with items 12 to 14 set to (5, 6, 7) maps (1, 2, 3) to (6, 8,
    // 10).
    CreateArrayFromReals(&result, 3, double(x * m[0] + y * m[4] + z * m[8] + m[12]),
                         double(x * m[1] + y * m[5] + z * m[9] + m[13]),
                         double(x * m[2] + y * m[6] + z * m[10] + m[14]));
}

GPU_BUILTIN(draw_texture_flush)
{
    // The pending batch is flushed before the textures.
    GR_Batch_Flush();
    GR_Texture_FlushAll();
    GraphicsBuiltins_ResourceMessage("Flushed all textures");
    SetResultReal(result, 0);
}

GPU_BUILTIN(draw_flush)
{
    GR_Batch_Flush();
    SetResultReal(result, 0);
}

// ---- the script matrix stack ------------------------------------------------------

constexpr int kMatrixStackTop = 50;
// Holds 51 levels for depths 0 to 50; level 0 is the base, and depth is the index of the top
// level.
struct ScriptMatrixStack {
    // Levels above the depth keep stale values until a push or a set overwrites them.
    float levels[kMatrixStackTop + 1][16];
    int depth = 0;
} g_stack;

void StackClear()
{
    // Only level 0 is reset, because a push always writes the level it moves to.
    g_stack.depth = 0;
    std::memcpy(g_stack.levels[0], kIdentity, sizeof kIdentity);
}

GPU_BUILTIN(matrix_stack_push)
{
    // At depth 50 a push is refused, so nothing is written past the last level.
    if (g_stack.depth >= kMatrixStackTop) {
        RaiseRuntimeErrorText("matrix_stack_push() - stack is full");
        return;
    }
    const float* below = g_stack.levels[g_stack.depth];
    // With no argument, the top level is copied up unchanged.
    if (argc == 0) {
        g_stack.depth++;
        std::memcpy(g_stack.levels[g_stack.depth], below, 16 * sizeof(float));
        return;
    }
    // The argument is checked before the depth moves, so a refused push
    // leaves the stack as it was.
    float m[16];
    const int32_t n = ReadMatrix(args[0], m);
    if (n < 0) {
        RaiseRuntimeErrorText("matrix_stack_push() - argument must be matrix");
        return;
    }
    if (n != 16) {
        RaiseRuntimeErrorText("matrix_stack_push() - matrix not valid");
        return;
    }
    g_stack.depth++;
    // The new top is Matrix_Multiply of the argument and the level below, so each level holds the
    // product of everything pushed under it.
    Matrix_Multiply(g_stack.levels[g_stack.depth], m, below);
}

GPU_BUILTIN(matrix_stack_pop)
{
    // Popping at depth 0 resets the base to the identity instead of moving the depth below 0.
    if (g_stack.depth == 0)
        StackClear();
    else
        g_stack.depth--;
}

GPU_BUILTIN(matrix_stack_set)
{
    float m[16];
    // A wrong count is refused with the same message as an argument that is not an array.
    const int32_t n = argc == 1 ? ReadMatrix(args[0], m) : -1;
    if (n < 0) {
        RaiseRuntimeErrorText("matrix_stack_set() - expects matrix");
        return;
    }
    if (n != 16) {
        RaiseRuntimeErrorText("matrix_stack_set() - Illegal matrix");
        return;
    }
    // Only the top level is replaced; the levels below stay as they were, and later pushes build
    // on the new value.
    std::memcpy(g_stack.levels[g_stack.depth], m, sizeof m);
}

GPU_BUILTIN(matrix_stack_clear)
{
    StackClear();
}

GPU_BUILTIN(matrix_stack_top)
{
    MatrixResult(result, g_stack.levels[g_stack.depth]);
}

GPU_BUILTIN(matrix_stack_is_empty)
{
    SetResultReal(result, g_stack.depth == 0 ? 1 : 0);
}

// ---- lights -----------------------------------------------------------------------

struct ScriptLight {
    // 0 is directional and 1 is point, as the define members set it; draw_light_get picks the
    // vector by this field.
    int32_t type = 0;
    // Stored as 1.0 or 0.0, because draw_light_get returns it as a number.
    float enabled = 0;
    // For a directional light, the negated unit direction with 1 in the fourth item.
    float direction[4] = {};
    // For a point light, x, y and z with the range in the fourth item.
    float position[4] = {};
    // The colour's bytes from the lowest up, scaled to 0 to 1, with the fourth item always 1.
    float colour[4] = {};
};
// These records exist only so scripts can read lights back; the lights the shaders use are set
// through the GR_Light calls.
struct LightRecords {
    ScriptLight lights[8];
    // The ambient colour as the script passed it, without the forced top byte that goes to the
    // device.
    uint32_t ambient = 0;
    bool lighting = false;
} g_lights;

// The light index argument; -1 after an error.
int LightIndex(int argc, RValue* args, int wanted)
{
    if (!Need(argc, wanted))
        return -1;
    const int32_t index = GetArgInt32(args, 0);
    if (Failed())
        return -1;
    // The unsigned compare refuses negative indices as well as indices above 7.
    if (uint32_t(index) > 7u) {
        RaiseRuntimeErrorText("Light index out of range - must be between 0 and 7 (inclusive)");
        return -1;
    }
    return index;
}

void StoreColour(ScriptLight& l, uint32_t colour)
{
    // For example, 0x00FF8000 stores 0, 128/255 and 1.0 in the first three items.
    l.colour[0] = float(colour & 0xFF) / 255.0f;
    l.colour[1] = float(colour >> 8 & 0xFF) / 255.0f;
    l.colour[2] = float(colour >> 16 & 0xFF) / 255.0f;
    l.colour[3] = 1.0f;
}

GPU_BUILTIN(draw_light_define_ambient)
{
    if (!Need(argc, 1))
        return;
    const int32_t colour = GetArgInt32(args, 0);
    if (Failed())
        return;
    g_lights.ambient = uint32_t(colour);
    // The device always gets 0xFF in the top byte, whatever the script passed.
    GR_Light_SetAmbient(uint32_t(colour) | 0xFF000000u);
}

GPU_BUILTIN(draw_light_define_direction)
{
    const int index = LightIndex(argc, args, 5);
    if (index < 0)
        return;
    const float dx = GetArgFloat(args, 1), dy = GetArgFloat(args, 2), dz = GetArgFloat(args, 3);
    const uint32_t colour = uint32_t(GetArgInt32(args, 4));
    // The length is computed from the arguments even when a conversion failed; the check below
    // covers both cases.
    const float length = std::sqrt(dx * dx + dy * dy + dz * dz);
    // A zero (or non-number) vector has no direction: the light stays as it
    // was rather than hand the shaders non-numbers.
    if (Failed() || !(length > 0.0f) || !std::isfinite(length))
        return;
    ScriptLight& l = g_lights.lights[index];
    const float ux = dx / length, uy = dy / length, uz = dz / length;
    // The record keeps the reversed direction while the device gets the unit vector itself. For
    // example, (0, 0, -2) has length 2 and unit vector (0, 0, -1): the record stores (0, 0, 1, 1),
    // and the device gets (0, 0, -1).
    l.type = 0;
    l.direction[0] = -ux;
    l.direction[1] = -uy;
    l.direction[2] = -uz;
    l.direction[3] = 1.0f;
    std::memset(l.position, 0, sizeof l.position);
    StoreColour(l, colour);
    GR_Light_SetDirectional(index, colour | 0xFF000000u, ux, uy, uz);
}

GPU_BUILTIN(draw_light_define_point)
{
    const int index = LightIndex(argc, args, 6);
    if (index < 0)
        return;
    const float x = GetArgFloat(args, 1), y = GetArgFloat(args, 2), z = GetArgFloat(args, 3),
                range = GetArgFloat(args, 4);
    const uint32_t colour = uint32_t(GetArgInt32(args, 5));
    if (Failed())
        return;
    ScriptLight& l = g_lights.lights[index];
    l.type = 1;
    std::memset(l.direction, 0, sizeof l.direction);
    l.position[0] = x;
    l.position[1] = y;
    l.position[2] = z;
    l.position[3] = range;
    StoreColour(l, colour);
    // The device gets the same position and range as the record, with 0xFF forced into the
    // colour's top byte.
    GR_Light_SetPoint(index, colour | 0xFF000000u, x, y, z, range);
}

GPU_BUILTIN(draw_light_enable)
{
    const int index = LightIndex(argc, args, 2);
    if (index < 0)
        return;
    const bool on = GetArgBool(args, 1);
    if (Failed())
        return;
    g_lights.lights[index].enabled = on ? 1.0f : 0.0f;
    // The enable flag of a light is recorded and sent whether or not that light has been defined.
    GR_Light_Enable(index, on);
}

GPU_BUILTIN(draw_set_lighting)
{
    if (!Need(argc, 1))
        return;
    const bool on = GetArgBool(args, 0);
    if (Failed())
        return;
    g_lights.lighting = on;
    // The global lighting switch is separate from the per-light enable flags, and both are
    // recorded for reading back.
    GR_SetLighting(on);
}

GPU_BUILTIN(draw_light_get_ambient)
{
    SetResultReal(result, double(g_lights.ambient));
}

uint32_t ColourByte(float v)
{
    // Values are truncated, and zero or negative values give 0. For example, 1.0 gives 255 and 0.5
    // gives 127.
    const float b = v * 255.0f;
    return b > 0.0f ? uint32_t(b) : 0u;
}

GPU_BUILTIN(draw_light_get)
{
    if (argc != 1) {
        RaiseRuntimeErrorText("draw_light_get() - wrong number of arguments - should take light index");
        return;
    }
    const int32_t index = GetArgInt32(args, 0);
    if (Failed())
        return;
    if (uint32_t(index) > 7u) {
        RaiseRuntimeErrorText("draw_light_get() - light index out of range");
        return;
    }
    const ScriptLight& l = g_lights.lights[index];
    // Directional lights return their stored direction, and point lights their position and range.
    const float* v = l.type == 0 ? l.direction : l.position;
    // The colour is packed from the lowest byte up. The fourth byte comes from the colour's fourth
    // item, which StoreColour sets to 1, so it is 255; for example, stored (1, 0, 0, 1) packs to
    // 0xFF0000FF.
    const uint32_t colour = ColourByte(l.colour[0]) + ColourByte(l.colour[1]) * 256u +
                            ColourByte(l.colour[2]) * 65536u + ColourByte(l.colour[3]) * 16777216u;
    // The seven items are enabled, type, the four vector items and the packed colour.
    CreateArrayFromReals(&result, 7, double(l.enabled), double(l.type), double(v[0]), double(v[1]), double(v[2]),
                         double(v[3]), double(colour));
}

GPU_BUILTIN(draw_get_lighting)
{
    SetResultReal(result, g_lights.lighting ? 1 : 0);
}

// ---- registration -----------------------------------------------------------------

const BuiltinEntry kAlways[] = {
    {"matrix_get", matrix_get, 1},
    {"matrix_set", matrix_set, 2},
    {"matrix_build_identity", matrix_build_identity, 0},
    {"matrix_build", matrix_build, 9},
    {"matrix_build_lookat", matrix_build_lookat, 9},
    {"matrix_build_projection_ortho", matrix_build_projection_ortho, 4},
    {"matrix_build_projection_perspective", matrix_build_projection_perspective, 4},
    {"matrix_build_projection_perspective_fov", matrix_build_projection_perspective_fov, 4},
    {"matrix_multiply", matrix_multiply, 2},
    {"matrix_transform_vertex", matrix_transform_vertex, 4},
    {"draw_texture_flush", draw_texture_flush, 0},
    {"draw_flush", draw_flush, 0},
};

// Registered only in the layered format. The third field is the argument count, and -1 marks the
// members that take either separate values or one array through ValuesOf. The "color" and "colour"
// spellings point to the same functions.
const BuiltinEntry kLayered[] = {
    {"matrix_stack_push", matrix_stack_push, 0},
    {"matrix_stack_pop", matrix_stack_pop, 0},
    {"matrix_stack_set", matrix_stack_set, 1},
    {"matrix_stack_clear", matrix_stack_clear, 0},
    {"matrix_stack_top", matrix_stack_top, 0},
    {"matrix_stack_is_empty", matrix_stack_is_empty, 0},
    {"gpu_set_blendenable", gpu_set_blendenable, 1},
    {"gpu_set_ztestenable", gpu_set_ztestenable, 1},
    {"gpu_set_zfunc", gpu_set_zfunc, 1},
    {"gpu_set_zwriteenable", gpu_set_zwriteenable, 1},
    {"gpu_set_fog", gpu_set_fog, -1},
    {"gpu_set_cullmode", gpu_set_cullmode, 1},
    {"gpu_set_blendmode", gpu_set_blendmode, 1},
    {"gpu_set_blendmode_ext", gpu_set_blendmode_ext, -1},
    {"gpu_set_blendmode_ext_sepalpha", gpu_set_blendmode_ext_sepalpha, -1},
    {"gpu_set_colorwriteenable", gpu_set_colourwriteenable, -1},
    {"gpu_set_colourwriteenable", gpu_set_colourwriteenable, -1},
    {"gpu_set_alphatestenable", gpu_set_alphatestenable, 1},
    {"gpu_set_alphatestref", gpu_set_alphatestref, 1},
    {"gpu_set_texfilter", SamplerSetAll<0>, 1},
    {"gpu_set_texfilter_ext", SamplerSetStage<0>, 2},
    {"gpu_set_texrepeat", SamplerSetAll<1>, 1},
    {"gpu_set_texrepeat_ext", SamplerSetStage<1>, 2},
    {"gpu_set_tex_filter", SamplerSetAll<0>, 1},
    {"gpu_set_tex_filter_ext", SamplerSetStage<0>, 2},
    {"gpu_set_tex_repeat", SamplerSetAll<1>, 1},
    {"gpu_set_tex_repeat_ext", SamplerSetStage<1>, 2},
    {"gpu_set_tex_mip_filter", SamplerSetAll<2>, 1},
    {"gpu_set_tex_mip_filter_ext", SamplerSetStage<2>, 2},
    {"gpu_set_tex_mip_bias", SamplerSetAll<3>, 1},
    {"gpu_set_tex_mip_bias_ext", SamplerSetStage<3>, 2},
    {"gpu_set_tex_min_mip", SamplerSetAll<4>, 1},
    {"gpu_set_tex_min_mip_ext", SamplerSetStage<4>, 2},
    {"gpu_set_tex_max_mip", SamplerSetAll<5>, 1},
    {"gpu_set_tex_max_mip_ext", SamplerSetStage<5>, 2},
    {"gpu_set_tex_max_aniso", SamplerSetAll<6>, 1},
    {"gpu_set_tex_max_aniso_ext", SamplerSetStage<6>, 2},
    {"gpu_set_tex_mip_enable", SamplerSetAll<7>, 1},
    {"gpu_set_tex_mip_enable_ext", SamplerSetStage<7>, 2},
    {"gpu_get_blendenable", RenderGet<0>, 0},
    {"gpu_get_ztestenable", RenderGet<1>, 0},
    {"gpu_get_zfunc", RenderGet<2>, 0},
    {"gpu_get_zwriteenable", RenderGet<3>, 0},
    {"gpu_get_fog", gpu_get_fog, 0},
    {"gpu_get_cullmode", RenderGet<4>, 0},
    {"gpu_get_blendmode", gpu_get_blendmode, 0},
    {"gpu_get_blendmode_ext", gpu_get_blendmode_ext, 0},
    {"gpu_get_blendmode_ext_sepalpha", gpu_get_blendmode_ext_sepalpha, 0},
    {"gpu_get_blendmode_src", RenderGet<5>, 0},
    {"gpu_get_blendmode_dest", RenderGet<6>, 0},
    {"gpu_get_blendmode_srcalpha", RenderGet<7>, 0},
    {"gpu_get_blendmode_destalpha", RenderGet<8>, 0},
    {"gpu_get_colorwriteenable", gpu_get_colourwriteenable, 0},
    {"gpu_get_colourwriteenable", gpu_get_colourwriteenable, 0},
    {"gpu_get_alphatestenable", RenderGet<9>, 0},
    {"gpu_get_alphatestref", RenderGet<10>, 0},
    {"gpu_get_texfilter", SamplerGetFirst<0>, 0},
    {"gpu_get_texfilter_ext", SamplerGetStage<0>, 1},
    {"gpu_get_texrepeat", SamplerGetFirst<1>, 0},
    {"gpu_get_texrepeat_ext", SamplerGetStage<1>, 1},
    {"gpu_get_tex_filter", SamplerGetFirst<0>, 0},
    {"gpu_get_tex_filter_ext", SamplerGetStage<0>, 1},
    {"gpu_get_tex_repeat", SamplerGetFirst<1>, 0},
    {"gpu_get_tex_repeat_ext", SamplerGetStage<1>, 1},
    {"gpu_get_tex_mip_filter", SamplerGetFirst<2>, 0},
    {"gpu_get_tex_mip_filter_ext", SamplerGetStage<2>, 1},
    {"gpu_get_tex_mip_bias", SamplerGetFirst<3>, 0},
    {"gpu_get_tex_mip_bias_ext", SamplerGetStage<3>, 1},
    {"gpu_get_tex_min_mip", SamplerGetFirst<4>, 0},
    {"gpu_get_tex_min_mip_ext", SamplerGetStage<4>, 1},
    {"gpu_get_tex_max_mip", SamplerGetFirst<5>, 0},
    {"gpu_get_tex_max_mip_ext", SamplerGetStage<5>, 1},
    {"gpu_get_tex_max_aniso", SamplerGetFirst<6>, 0},
    {"gpu_get_tex_max_aniso_ext", SamplerGetStage<6>, 1},
    {"gpu_get_tex_mip_enable", SamplerGetFirst<7>, 0},
    {"gpu_get_tex_mip_enable_ext", SamplerGetStage<7>, 1},
    {"gpu_push_state", gpu_push_state, 0},
    {"gpu_pop_state", gpu_pop_state, 0},
    {"gpu_get_state", gpu_get_state, 0},
    {"gpu_set_state", gpu_set_state, 1},
    {"draw_light_define_ambient", draw_light_define_ambient, 1},
    {"draw_light_define_direction", draw_light_define_direction, 5},
    {"draw_light_define_point", draw_light_define_point, 6},
    {"draw_light_enable", draw_light_enable, 2},
    {"draw_set_lighting", draw_set_lighting, 1},
    {"draw_light_get_ambient", draw_light_get_ambient, 0},
    {"draw_light_get", draw_light_get, 1},
    {"draw_get_lighting", draw_get_lighting, 0},
};
// Both counts are checked at compile time, so adding or dropping an entry stops the build until
// the count here is changed to match.
static_assert(sizeof(kAlways) / sizeof(kAlways[0]) == 12, "twelve names in every format");
static_assert(sizeof(kLayered) / sizeof(kLayered[0]) == 88, "with the twelve, 100 names in the layered format");

}  // namespace

void RegisterGpuBuiltins(bool layered)
{
    // The twelve entries in kAlways are registered in every format.
    for (const BuiltinEntry& e : kAlways)
        RegisterBuiltin(e.name, e.function, e.argc);
    if (!layered)
        return;
    // Only the layered format sets the colour to white and the alpha to 1, before its names are
    // registered.
    GR_SetColour(0xFFFFFFu);
    GR_SetAlpha(1.0f);
    for (const BuiltinEntry& e : kLayered)
        RegisterBuiltin(e.name, e.function, e.argc);
    // The zero-initialised stack would give an all-zero top matrix, so the base is set to the
    // identity before any script uses the stack.
    StackClear();
}

// Returns only one of the two tables: with layered set, kLayered without the twelve kAlways
// entries, and otherwise kAlways. The count is written through a pointer that must not be null.
const BuiltinEntry* GpuBuiltins_Table(bool layered, int32_t* count)
{
    *count = layered ? int32_t(sizeof(kLayered) / sizeof(kLayered[0])) : int32_t(sizeof(kAlways) / sizeof(kAlways[0]));
    return layered ? kLayered : kAlways;
}
