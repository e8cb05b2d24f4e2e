// The shader manager: every GLSL program of the OpenGL back end.
//
// A program's handle is its index in the program table; records are never
// removed while the game runs, so handles stay valid. ShaderManager_ReleaseGL
// drops every GL object and keeps the records with their texts, and
// ShaderManager_Restore relinks them.
//
// Current and pending program: a game shader selected by a script becomes
// pending (ShaderManager_Request) and current only at the next batch flush
// (ShaderManager_ApplyPending), so vertices already batched are drawn with the
// program that was current when they were written. glUseProgram goes through
// a one-entry cache.
//
// Samplers get texture stages at link time: kl_BaseTexture stage 0, the other
// 2D samplers consecutive stages in uniform order (from 1 when kl_BaseTexture
// exists, else from 0). Main thread only.
#pragma once

#include <GL/gl.h>

#include <cstdint>
#include <string>
#include <vector>

struct ShaderSampler {
    std::string name;
    GLint location;
    int stage;
};

struct ShaderConstant {
    std::string name;
    GLint location;
    GLenum type;
    int components;
    int columns;
    int size;  // components x columns
    int arraySize;
};

struct ShaderProgram {
    int64_t vertexShader = -1, fragmentShader = -1, program = -1;
    std::string vertexText, fragmentText;
    std::vector<ShaderSampler> samplers;
    GLint attrPosition = -1, attrNormal = -1, attrTexCoord = -1, attrColour = -1;
    // Named attributes (only when linked with a list of names).
    std::vector<std::string> attributeNames;
    std::vector<GLint> namedLocation;
    std::vector<int> namedUsage;
    std::vector<int> namedOrdinal;
    GLint uMatrices = -1, uBaseTexture = -1, uLightingEnabled = -1, uVSFogEnabled = -1, uFogStart = -1,
          uRcpFogRange = -1, uPSFogEnabled = -1, uFogColour = -1, uAlphaTestEnabled = -1, uAlphaRefValue = -1,
          uAmbient = -1, uDirLightsDir = -1, uDirLightsColour = -1, uPointLightsPosRange = -1,
          uPointLightsColour = -1;
    std::vector<ShaderConstant> constants;
    int64_t matrixSerial = -1;
};

// Usage code of an attribute name: 1 position, 2 colour, 3 normal, 4 texture
// coordinate (and every other name).
int Shader_AttributeUsage(const char* name);
int Shader_UniformComponents(GLenum type);
int Shader_UniformColumns(GLenum type);

// errorOut receives a new copy of the compile or link log (KILN_FREE), or is
// left alone; fragmentFailed is set to 1 when the fragment stage failed to
// compile, else 0.
int ShaderManager_Add(const char* vertexText, const char* fragmentText, char** errorOut, int* fragmentFailed,
                      int nameCount, const char* const* names);
ShaderProgram* Shader_Create(const char* vertexText, const char* fragmentText, char** errorOut, int* fragmentFailed,
                             int nameCount, const char* const* names);
bool Shader_Link(ShaderProgram* p, char** errorOut, int* fragmentFailed, int nameCount, const char* const* names);
GLuint Shader_CompileStage(GLenum type, const char* text, char** errorOut);
void Shader_ReadUniforms(ShaderProgram* p);
void Shader_BindAttributeNames(ShaderProgram* p, int count, const char* const* names);
void Shader_Destroy(ShaderProgram* p);

ShaderProgram* ShaderManager_Get(int handle);
int ShaderManager_Count();
void ShaderManager_Request(int handle);
void ShaderManager_ApplyPending();
bool ShaderManager_ChangePending();
int ShaderManager_Current();
int ShaderManager_Pending();
void ShaderManager_UseProgram(GLuint program);
// The program last made current (the cache); 0 for none.
GLuint ShaderManager_CachedProgram();
void ShaderManager_Restore();
void ShaderManager_ReleaseGL();
void ShaderManager_DestroyAll();
// Forgets the glUseProgram cache (a new context).
void ShaderManager_ResetCache();

void Shader_SetUniformFloatN(GLint location, int components, int count, const float* data);
void Shader_SetUniformIntN(GLint location, int components, int count, const int* data);
void Shader_SetUniformMatrixN(GLint location, int size, int count, const float* data);

// Uniforms of the current game shader addressed by constant index; false when
// the index is negative, no game shader is current, its program is missing or
// the index is past its constants. The array forms raise the script errors
// "shader_set_uniform_i_array: Array too large for shader" and
// "shader_set_uniform_f_array: Array too large for shader".
bool Shader_SetUniformInt(int index, int n, int v1, int v2, int v3, int v4);
bool Shader_SetUniformFloat(int index, int n, float v1, float v2, float v3, float v4);
bool Shader_SetUniformIntArray(int index, int count, const int* data);
bool Shader_SetUniformFloatArray(int index, int count, const float* data);
bool Shader_SetUniformMatrix(int index, int count, const float* data);
int Shader_GetUniformIndex(int handle, const char* name);
int Shader_GetSamplerIndex(int handle, const char* name);

// Preambles of the built-in programs.
extern const char* const kVertexPrefix;
extern const char* const kFragmentPrefix;
extern const char* const kVertexPreamble;
extern const char* const kFragmentPreamble;
