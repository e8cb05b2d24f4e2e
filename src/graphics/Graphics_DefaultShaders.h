// The built-in programs: the fixed-function pipeline the rest of the runner
// assumes (vertex colour x texture, alpha test, linear fog, up to eight
// directional and eight point lights), written as GLSL 1.20 programs built
// from the preambles of the shader manager plus short bodies.
//
// Each draw without a game shader picks one program from the layout's
// attribute mask and the fog, alpha-test and lighting states; the variant
// index of a 4-variant set is fog (bit 0) | alpha test (bit 1); a lit variant
// adds the light-count class x 4, class c compiled for 1 << c lights.
//
// Light counts are recounted by every light setter, and the upload never
// writes more entries of a kind than the slot count it uploads.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

struct ShaderProgram;

struct DefaultShaderSets {
    int textured[4];
    int texturedNormals[4];
    int lit[16];
    int colourOnly[4];
};
extern DefaultShaderSets g_DefaultShaders;

void DefaultShader_CreateAll();
void DefaultShader_ResetHandles();
// Prefix, "#define USE_FOG" (bit 0), "#define USE_ALPHATEST" (bit 1), for lit
// programs "#define MAX_VS_LIGHTS n", the preamble, the body.
std::string DefaultShader_BuildSource(int variant, const char* prefix, const char* preamble, const char* body,
                                      bool lit);
// The stage bodies (vertex: textured, lit, colour only; fragment: textured,
// colour only).
extern const char* const kTexturedVertexBody;
extern const char* const kLitVertexBody;
extern const char* const kColourVertexBody;
extern const char* const kTexturedFragmentBody;
extern const char* const kColourFragmentBody;

// Attribute mask of a layout: bit 0 position, 1 colour, 2 texture coordinate,
// 3 normal. 0 for a vertex-format id that names no format.
int GR_LayoutAttributeMask(int layout);

// Chooses and makes current the program of a draw, uploads its fixed-function
// uniforms and enables its attribute arrays; null when the draw is skipped.
ShaderProgram* GR_Batch_SelectProgram(int layout);
void GR_DisableAttribArrays();

struct LightSlot {
    float colour[4];
    float position[4];  // direction (x, y, z, 0) or position (x, y, z, 1)
    float w;            // range of a point light; 1000000 for a directional one
    int kind;           // 0 directional, 1 point
};
struct LightState {
    LightSlot slots[8];
    float ambient[4];
    uint32_t enableMask;
    int dirCount, pointCount;
    int lightCountMax;
};
extern LightState g_Lights;

void GR_Light_SetAmbient(uint32_t colour);
void GR_Light_SetDirectional(int slot, uint32_t colour, float x, float y, float z);
void GR_Light_SetPoint(int slot, uint32_t colour, float x, float y, float z, float range);
void GR_Light_Enable(int slot, bool on);
void GR_Light_Reset();
// Slots uploaded and lit class for a LightCountMax 0..8.
int GR_LightSlotsUploaded(int lightCountMax);
int GR_LightClass(int lightCountMax);

void Shader_UploadLights(ShaderProgram* p, int slotCount);
void Shader_UploadFog(ShaderProgram* p);
