/*
 * Keeps a process-wide table of GLSL programs addressed by integer handles (their positions in the
 * table), compiles and links each from its stored vertex and fragment texts, and records attribute
 * locations, built-in uniform locations and lists of active samplers and constants. A game shader
 * is chosen in two steps: Request records a handle and ApplyPending later makes it current and
 * binds it. Every bind goes through ShaderManager_UseProgram, whose cache skips repeated binds of
 * the same program. ReleaseGL drops the GL objects but keeps the texts, and Restore re-links every
 * record whose program is gone. Uniform setters work by constant index on the current game shader,
 * and the file ends with the GLSL preambles.
 */
#include "graphics/ShaderManagerM.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_DeviceM.h"
#include "script/Code_Error.h"

namespace {

// Records are only appended, and only DestroyAll empties the vector, so a handle keeps naming the
// same record until then.
std::vector<std::unique_ptr<ShaderProgram>>& Table()
{
    static auto* table = new std::vector<std::unique_ptr<ShaderProgram>>();  // lives until exit
    return *table;
}

// Handle of the game shader last made current by ApplyPending or Restore; -1 for none.
int s_current = -1;
// Handle of the last request; equals s_current once a request is applied or dropped.
int s_pending = -1;
// True while a request for a handle other than s_current waits for ApplyPending.
bool s_changePending = false;
// GL program name last passed to g_GL.UseProgram through the cache below; 0 when none is bound.
GLuint s_cachedProgram = 0;

// Replaces *errorOut with a KILN_ALLOC copy of text and frees any earlier string held there, so
// the pointer always holds at most one message. The message is also echoed to the console.
void StoreError(char** errorOut, const char* text)
{
    if (errorOut == nullptr)
        return;
    g_pConsole->Output("Copying error %s\n", text);
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(KILN_ALLOC(n + 1, false));
    std::memcpy(copy, text, n + 1);
    if (*errorOut != nullptr)
        KILN_FREE(*errorOut);
    *errorOut = copy;
}

// The current game shader's record with a program, or null.
ShaderProgram* CurrentGameProgram()
{
    // A program of -1 marks a record whose GL objects were destroyed or never linked.
    ShaderProgram* p = ShaderManager_Get(s_current);
    return p != nullptr && p->program >= 0 ? p : nullptr;
}

// Indices refer to the constants of s_current, not of the bound program, so a pending request that
// has not been applied does not change what the setters target.
const ShaderConstant* ConstantAt(int index)
{
    if (index < 0)
        return nullptr;
    ShaderProgram* p = CurrentGameProgram();
    if (p == nullptr || index >= int(p->constants.size()))
        return nullptr;
    return &p->constants[size_t(index)];
}

// Any column count other than 2 or 3 is sent as 4x4 matrices.
void UniformMatrixColumns(int columns, GLint location, int count, const float* data)
{
    switch (columns) {
    case 2: g_GL.UniformMatrix2fv(location, count, GL_FALSE, data); break;
    case 3: g_GL.UniformMatrix3fv(location, count, GL_FALSE, data); break;
    default: g_GL.UniformMatrix4fv(location, count, GL_FALSE, data); break;
    }
}

}  // namespace

// Classifies an attribute name: 1 for position, 3 for normal, 2 for in_Colour or in_Color alone or
// followed by 0 to 16, 4 for everything else, including null. The result indexes a five-entry
// counter in Shader_BindAttributeNames, so it must stay within 0..4.
int Shader_AttributeUsage(const char* name)
{
    if (name == nullptr)
        return 4;
    if (std::strcmp(name, "in_Position") == 0)
        return 1;
    if (std::strcmp(name, "in_Normal") == 0)
        return 3;
    // Both spellings are tried; neither stem is a prefix of the other, so a name matches at most
    // one of them.
    for (const char* stem : {"in_Colour", "in_Color"}) {
        const size_t n = std::strlen(stem);
        if (std::strncmp(name, stem, n) != 0)
            continue;
        const char* rest = name + n;
        if (*rest == '\0')
            return 2;
        // "0".."16" without leading zeros beyond "0" itself.
        char* end = nullptr;
        const long v = std::strtol(rest, &end, 10);
        // strtol accepts leading blanks and signs, so the first-character test is needed:
        // "in_Colour 5" and "in_Color+1" give 4, "in_Colour07" gives 4 through the leading-zero
        // test, and "in_Colour16" gives 2.
        if (*end == '\0' && v >= 0 && v <= 16 && (rest[0] != '0' || rest[1] == '\0') && rest[0] >= '0' && rest[0] <= '9')
            return 2;
    }
    return 4;
}

// Row length of a uniform type; for matrices this is also the column count, so a mat3 counts 3
// here and 3 in Shader_UniformColumns, nine floats in all. Unknown types count 4.
int Shader_UniformComponents(GLenum type)
{
    switch (type) {
    case GL_FLOAT_VEC2: case GL_INT_VEC2: case GL_BOOL_VEC2: case GL_FLOAT_MAT2: return 2;
    case GL_FLOAT_VEC3: case GL_INT_VEC3: case GL_BOOL_VEC3: case GL_FLOAT_MAT3: return 3;
    case GL_FLOAT_VEC4: case GL_INT_VEC4: case GL_BOOL_VEC4: case GL_FLOAT_MAT4: return 4;
    case GL_FLOAT: case GL_INT: case GL_BOOL: return 1;
    default: return 4;
    }
}

int Shader_UniformColumns(GLenum type)
{
    switch (type) {
    case GL_FLOAT_MAT2: return 2;
    case GL_FLOAT_MAT3: return 3;
    case GL_FLOAT_MAT4: return 4;
    default: return 1;
    }
}

// Returns the compiled shader name, or 0 after deleting the failed object, printing the info log
// followed by the source text, and storing the log in errorOut.
GLuint Shader_CompileStage(GLenum type, const char* text, char** errorOut)
{
    const GLuint shader = g_GL.CreateShader(type);
    if (shader == 0) {
        if (errorOut != nullptr)
            StoreError(errorOut, "Could not create GL shader object\n");
        return 0;
    }
    g_GL.ShaderSource(shader, 1, &text, nullptr);
    g_GL.CompileShader(shader);
    GLint ok = GL_FALSE;
    g_GL.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE)
        return shader;
    GLint length = 0;
    g_GL.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // A log length of 0 or 1 means no usable log was reported; 1024 is read instead. The buffer
    // has one extra zero byte so it is always terminated.
    if (length <= 1)
        length = 1024;
    std::vector<char> log(size_t(length) + 1, '\0');
    g_GL.GetShaderInfoLog(shader, length, nullptr, log.data());
    g_pConsole->Output("Error compiling shader:\n%s\n", log.data());
    g_pConsole->Output("\n%s\n", text);
    if (errorOut != nullptr)
        StoreError(errorOut, log.data());
    g_GL.DeleteShader(shader);
    return 0;
}

// Compiles the vertex stage, then the fragment stage, then links. Each GL name is stored in p as
// soon as it exists, so Shader_Destroy can delete whatever a failed attempt left behind. On
// failure, fragmentFailed is 1 only when the fragment stage did not compile and 0 for every other
// failure. On success it is left untouched.
bool Shader_Link(ShaderProgram* p, char** errorOut, int* fragmentFailed, int nameCount, const char* const* names)
{
    const GLuint vs = Shader_CompileStage(GL_VERTEX_SHADER, p->vertexText.c_str(), errorOut);
    if (vs == 0) {
        if (fragmentFailed != nullptr)
            *fragmentFailed = 0;
        return false;
    }
    p->vertexShader = vs;
    const GLuint fs = Shader_CompileStage(GL_FRAGMENT_SHADER, p->fragmentText.c_str(), errorOut);
    if (fs == 0) {
        if (fragmentFailed != nullptr)
            *fragmentFailed = 1;
        return false;
    }
    p->fragmentShader = fs;
    const GLuint program = g_GL.CreateProgram();
    if (program == 0) {
        if (errorOut != nullptr)
            StoreError(errorOut, "Could not create GL program object\n");
        if (fragmentFailed != nullptr)
            *fragmentFailed = 0;
        return false;
    }
    p->program = program;
    g_GL.AttachShader(program, vs);
    g_GL.AttachShader(program, fs);
    g_GL.LinkProgram(program);
    GLint ok = GL_FALSE;
    g_GL.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        GLint length = 0;
        g_GL.GetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
        if (length <= 1)
            length = 1024;
        std::vector<char> log(size_t(length) + 1, '\0');
        g_GL.GetProgramInfoLog(program, length, nullptr, log.data());
        g_pConsole->Output("Error linking program:\n%s\n", log.data());
        if (errorOut != nullptr)
            StoreError(errorOut, log.data());
        if (fragmentFailed != nullptr)
            *fragmentFailed = 0;
        return false;
    }
    // GL answers -1 for a name that is not an active attribute or uniform; the setters skip
    // location -1.
    p->attrPosition = g_GL.GetAttribLocation(program, "in_Position");
    p->attrNormal = g_GL.GetAttribLocation(program, "in_Normal");
    p->attrTexCoord = g_GL.GetAttribLocation(program, "in_TextureCoord");
    p->attrColour = g_GL.GetAttribLocation(program, "in_Colour");
    p->uMatrices = g_GL.GetUniformLocation(program, "kl_Matrices");
    p->uBaseTexture = g_GL.GetUniformLocation(program, "kl_BaseTexture");
    p->uLightingEnabled = g_GL.GetUniformLocation(program, "kl_LightingEnabled");
    p->uVSFogEnabled = g_GL.GetUniformLocation(program, "kl_VS_FogEnabled");
    p->uFogStart = g_GL.GetUniformLocation(program, "kl_FogStart");
    p->uRcpFogRange = g_GL.GetUniformLocation(program, "kl_RcpFogRange");
    p->uPSFogEnabled = g_GL.GetUniformLocation(program, "kl_PS_FogEnabled");
    p->uFogColour = g_GL.GetUniformLocation(program, "kl_FogColour");
    p->uAlphaTestEnabled = g_GL.GetUniformLocation(program, "kl_AlphaTestEnabled");
    p->uAlphaRefValue = g_GL.GetUniformLocation(program, "kl_AlphaRefValue");
    p->uAmbient = g_GL.GetUniformLocation(program, "u_LightEnv.ambientcol");
    p->uDirLightsDir = g_GL.GetUniformLocation(program, "u_LightEnv.m_dirLights_dir");
    p->uDirLightsColour = g_GL.GetUniformLocation(program, "u_LightEnv.m_dirLights_diffusecol");
    p->uPointLightsPosRange = g_GL.GetUniformLocation(program, "u_LightEnv.m_pointLights_posrange");
    p->uPointLightsColour = g_GL.GetUniformLocation(program, "u_LightEnv.m_pointLights_diffusecol");
    p->matrixSerial = -1;
    // Uniforms are read before the attribute names are bound; both need the linked program.
    Shader_ReadUniforms(p);
    if (nameCount > 0 && names != nullptr)
        Shader_BindAttributeNames(p, nameCount, names);
    return true;
}

// Binds the program through the cache, because glUniform1i below sets sampler units on whichever
// program is in use. Sampler2D uniforms become samplers, cube samplers are dropped, and every
// other active uniform becomes a constant. When anything was bound, program 0 is bound again at
// the end.
void Shader_ReadUniforms(ShaderProgram* p)
{
    const GLuint program = GLuint(p->program);
    ShaderManager_UseProgram(program);
    GLint active = 0;
    g_GL.GetProgramiv(program, GL_ACTIVE_UNIFORMS, &active);
    struct Found {
        std::string name;
        GLenum type;
        GLint size;
    };
    std::vector<Found> samplers, constants;
    bool hasBase = false;
    for (GLint i = 0; i < active; i++) {
        char name[128] = {};
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        // GetActiveUniform writes at most 127 characters plus a terminator, so longer names arrive
        // truncated.
        g_GL.GetActiveUniform(program, GLuint(i), sizeof name, &length, &size, &type, name);
        if (type == GL_SAMPLER_2D) {
            if (std::strcmp(name, "kl_BaseTexture") == 0)
                hasBase = true;
            samplers.push_back({name, type, size});
        } else if (type != GL_SAMPLER_CUBE) {
            constants.push_back({name, type, size});
        }
    }
    p->samplers.clear();
    // kl_BaseTexture always takes stage 0; the other samplers follow in query order. Uniforms
    // u_Shadow, kl_BaseTexture and u_Noise get stages 1, 0 and 2.
    int nextStage = hasBase ? 1 : 0;
    for (const Found& f : samplers) {
        ShaderSampler s;
        s.name = f.name;
        s.location = g_GL.GetUniformLocation(program, f.name.c_str());
        s.stage = f.name == "kl_BaseTexture" ? 0 : nextStage++;
        p->samplers.push_back(s);
    }
    // The list is indexed by stage.
    std::vector<ShaderSampler> byStage(p->samplers.size());
    for (const ShaderSampler& s : p->samplers)
        byStage[size_t(s.stage)] = s;
    // After this reordering, samplers[i].stage equals i, which Shader_GetSamplerIndex relies on
    // when it returns a stage.
    p->samplers = byStage;
    for (const ShaderSampler& s : p->samplers)
        g_GL.Uniform1i(s.location, s.stage);
    p->constants.clear();
    for (const Found& f : constants) {
        ShaderConstant c;
        c.name = f.name;
        c.location = g_GL.GetUniformLocation(program, f.name.c_str());
        c.type = f.type;
        c.components = Shader_UniformComponents(f.type);
        c.columns = Shader_UniformColumns(f.type);
        // size counts the floats in one element, for example 16 for a mat4 or 3 for a vec3.
        // arraySize is GL's element count, 1 for a non-array.
        c.size = c.components * c.columns;
        c.arraySize = f.size;
        p->constants.push_back(c);
    }
    if (s_cachedProgram != 0)
        ShaderManager_UseProgram(0);
}

// Fills four parallel lists with one entry per name, in order. A null name is stored as an empty
// string. namedOrdinal counts the earlier names of the same usage: in_Position, in_Colour,
// in_Colour1 and in_TextureCoord get usages 1, 2, 2, 4 and ordinals 0, 0, 1, 0. A name that is not
// active gets location -1.
void Shader_BindAttributeNames(ShaderProgram* p, int count, const char* const* names)
{
    p->attributeNames.clear();
    p->namedLocation.clear();
    p->namedUsage.clear();
    p->namedOrdinal.clear();
    int perUsage[5] = {};
    for (int i = 0; i < count; i++) {
        const char* name = names[i] != nullptr ? names[i] : "";
        const int usage = Shader_AttributeUsage(name);
        p->attributeNames.emplace_back(name);
        p->namedLocation.push_back(g_GL.GetAttribLocation(GLuint(p->program), name));
        p->namedUsage.push_back(usage);
        p->namedOrdinal.push_back(perUsage[usage]++);
    }
}

// GL objects are deleted only while the device is ready, but the names are always reset to -1, so
// Restore will re-link the record. The shader texts and attribute names are kept.
void Shader_Destroy(ShaderProgram* p)
{
    if (p == nullptr)
        return;
    if (GR_Device_IsReady()) {
        if (p->program >= 0) {
            // Unbinds first, so the cache never keeps the name of a deleted program.
            if (s_cachedProgram == GLuint(p->program))
                ShaderManager_UseProgram(0);
            g_GL.DeleteProgram(GLuint(p->program));
        }
        if (p->vertexShader > 0)
            g_GL.DeleteShader(GLuint(p->vertexShader));
        if (p->fragmentShader > 0)
            g_GL.DeleteShader(GLuint(p->fragmentShader));
    }
    p->program = p->vertexShader = p->fragmentShader = -1;
}

// Null or empty texts return null without touching errorOut or fragmentFailed. A failed link
// deletes the record and its GL objects.
ShaderProgram* Shader_Create(const char* vertexText, const char* fragmentText, char** errorOut, int* fragmentFailed,
                             int nameCount, const char* const* names)
{
    if (vertexText == nullptr || fragmentText == nullptr || *vertexText == '\0' || *fragmentText == '\0')
        return nullptr;
    auto* p = new ShaderProgram();
    p->vertexText = vertexText;
    p->fragmentText = fragmentText;
    if (!Shader_Link(p, errorOut, fragmentFailed, nameCount, names)) {
        Shader_Destroy(p);
        delete p;
        return nullptr;
    }
    if (nameCount > 0 && names != nullptr && p->attributeNames.empty())
        Shader_BindAttributeNames(p, nameCount, names);
    return p;
}

// The new handle is the record's table position; -1 means nothing was added.
int ShaderManager_Add(const char* vertexText, const char* fragmentText, char** errorOut, int* fragmentFailed,
                      int nameCount, const char* const* names)
{
    ShaderProgram* p = Shader_Create(vertexText, fragmentText, errorOut, fragmentFailed, nameCount, names);
    if (p == nullptr)
        return -1;
    Table().emplace_back(p);
    return int(Table().size()) - 1;
}

ShaderProgram* ShaderManager_Get(int handle)
{
    if (handle < 0 || handle >= int(Table().size()))
        return nullptr;
    return Table()[size_t(handle)].get();
}

int ShaderManager_Count()
{
    return int(Table().size());
}

// Current 2, request 5: pending becomes 5 and a change is flagged. Requesting 2 again before it is
// applied clears the flag, so ApplyPending does nothing.
void ShaderManager_Request(int handle)
{
    if (handle == s_pending)
        return;
    s_changePending = handle != s_current;
    s_pending = handle;
}

// A handle outside the table makes s_current -1 without unbinding anything. A record whose program
// is -1 becomes current but is not bound, and the constant setters then find no program.
void ShaderManager_ApplyPending()
{
    if (!s_changePending)
        return;
    ShaderProgram* p = ShaderManager_Get(s_pending);
    if (p != nullptr) {
        s_current = s_pending;
        if (p->program >= 0)
            ShaderManager_UseProgram(GLuint(p->program));
    } else {
        s_current = -1;
    }
    s_changePending = false;
}

bool ShaderManager_ChangePending()
{
    return s_changePending;
}

int ShaderManager_Current()
{
    return s_current;
}

int ShaderManager_Pending()
{
    return s_pending;
}

// Skips the GL call when the program is already bound according to the cache.
void ShaderManager_UseProgram(GLuint program)
{
    if (program == s_cachedProgram)
        return;
    s_cachedProgram = program;
    g_GL.UseProgram(program);
}

GLuint ShaderManager_CachedProgram()
{
    return s_cachedProgram;
}

// Forgets the cached binding without calling GL. After this, the next UseProgram of any nonzero
// program reaches GL, while UseProgram(0) is still skipped.
void ShaderManager_ResetCache()
{
    s_cachedProgram = 0;
}

// Re-links every record whose program is -1 from its stored texts. Errors go only to the console.
// A record that fails again stays in the table with program -1.
void ShaderManager_Restore()
{
    for (auto& rec : Table()) {
        ShaderProgram* p = rec.get();
        if (p->program >= 0)
            continue;
        // The copy is needed because Shader_Link rebinds the names and clears attributeNames,
        // which keptNames would otherwise point into.
        const std::vector<std::string> keep = p->attributeNames;  // Link replaces the list
        std::vector<const char*> keptNames;
        for (const std::string& n : keep)
            keptNames.push_back(n.c_str());
        if (!Shader_Link(p, nullptr, nullptr, int(keptNames.size()), keptNames.data()))
            Shader_Destroy(p);
    }
    // The current shader is bound again only when it re-linked; otherwise no game shader is
    // current.
    ShaderProgram* current = ShaderManager_Get(s_current);
    if (current != nullptr && current->program >= 0)
        ShaderManager_UseProgram(GLuint(current->program));
    else
        s_current = -1;
    // A request still waiting at this point is dropped rather than carried over.
    if (s_current != s_pending) {
        s_pending = s_current;
        s_changePending = false;
    }
}

// Handles, s_current and s_pending survive; only the GL objects go.
void ShaderManager_ReleaseGL()
{
    for (auto& rec : Table())
        Shader_Destroy(rec.get());
    ShaderManager_UseProgram(0);
}

// Every handle becomes invalid and all selection state returns to none.
void ShaderManager_DestroyAll()
{
    for (auto& rec : Table())
        Shader_Destroy(rec.get());
    Table().clear();
    s_current = -1;
    s_pending = -1;
    s_changePending = false;
}

// Does nothing for location -1, null data, or a component count outside 1..4.
void Shader_SetUniformFloatN(GLint location, int components, int count, const float* data)
{
    if (location == -1 || data == nullptr)
        return;
    switch (components) {
    case 1: g_GL.Uniform1fv(location, count, data); break;
    case 2: g_GL.Uniform2fv(location, count, data); break;
    case 3: g_GL.Uniform3fv(location, count, data); break;
    case 4: g_GL.Uniform4fv(location, count, data); break;
    default: break;
    }
}

void Shader_SetUniformIntN(GLint location, int components, int count, const int* data)
{
    if (location == -1 || data == nullptr)
        return;
    // GR_Batch_Flush runs before the integer upload, and only when location and data are usable.
    GR_Batch_Flush();
    switch (components) {
    case 1: g_GL.Uniform1iv(location, count, data); break;
    case 2: g_GL.Uniform2iv(location, count, data); break;
    case 3: g_GL.Uniform3iv(location, count, data); break;
    case 4: g_GL.Uniform4iv(location, count, data); break;
    default: break;
    }
}

void Shader_SetUniformMatrixN(GLint location, int size, int count, const float* data)
{
    // Here the flush comes before the location test, so it runs even when nothing is uploaded.
    GR_Batch_Flush();
    if (location == -1 || data == nullptr)
        return;
    UniformMatrixColumns(size, location, count, data);
}

// n is clamped to the constant's row length and the unused values are zeroed. For a vec2 with n =
// 4, only v1 and v2 are sent. An n below 1 sends nothing but still returns true. False means there
// is no current program or the index is out of range.
bool Shader_SetUniformInt(int index, int n, int v1, int v2, int v3, int v4)
{
    const ShaderConstant* c = ConstantAt(index);
    if (c == nullptr)
        return false;
    if (n > c->components)
        n = c->components;
    int v[4] = {v1, v2, v3, v4};
    for (int i = n; i < 4; i++)
        v[i] = 0;
    if (n >= 1)
        Shader_SetUniformIntN(c->location, n, 1, v);
    return true;
}

bool Shader_SetUniformFloat(int index, int n, float v1, float v2, float v3, float v4)
{
    const ShaderConstant* c = ConstantAt(index);
    if (c == nullptr)
        return false;
    if (n > c->components)
        n = c->components;
    float v[4] = {v1, v2, v3, v4};
    for (int i = n; i < 4; i++)
        v[i] = 0.0f;
    if (n >= 1)
        Shader_SetUniformFloatN(c->location, n, 1, v);
    return true;
}

namespace {

// The shared rule of the two array setters. Elements beyond the data of a
// partial last element read as 0 (the uniform is never fed from past the end
// of the caller's array).
template <typename T>
bool SetArray(int index, int count, const T* data, const char* tooLarge)
{
    // False only for a missing program or constant, null data, or a negative count.
    const ShaderConstant* c = ConstantAt(index);
    if (c == nullptr || data == nullptr || count < 0)
        return false;
    // Matrix constants take whole matrices only, and the remainder is dropped. A mat3 with 20
    // values sends two matrices, 18 floats. This path does not check arraySize, and integer data
    // is converted to float.
    if (c->columns >= 2) {
        const int perMatrix = c->components * c->columns;
        const int matrices = count / perMatrix;
        if (matrices == 0)
            return true;
        std::vector<float> f(size_t(matrices) * perMatrix);
        for (size_t i = 0; i < f.size(); i++)
            f[i] = float(data[i]);
        GR_Batch_Flush();
        UniformMatrixColumns(c->columns, c->location, matrices, f.data());
        return true;
    }
    // For vectors and scalars, the count is limited to the whole array: a vec3[4] accepts at most
    // 12 values. A larger count raises a script runtime error.
    const int total = c->components * c->arraySize;
    if (count > total) {
        RaiseRuntimeError("%s", tooLarge);
        return false;
    }
    // A partial last element is rounded up and padded with zeros. Seven values for a vec3[4] send
    // three elements, nine values, the last two zero. A count of 0 sends nothing.
    const int elements = (count + c->components - 1) / c->components;
    if (elements == 0)
        return true;
    std::vector<T> padded(size_t(elements) * c->components, T(0));
    std::memcpy(padded.data(), data, size_t(count) * sizeof(T));
    if constexpr (std::is_same_v<T, float>)
        Shader_SetUniformFloatN(c->location, c->components, elements, padded.data());
    else
        Shader_SetUniformIntN(c->location, c->components, elements, padded.data());
    return true;
}

}  // namespace

bool Shader_SetUniformIntArray(int index, int count, const int* data)
{
    return SetArray<int>(index, count, data, "shader_set_uniform_i_array: Array too large for shader");
}

bool Shader_SetUniformFloatArray(int index, int count, const float* data)
{
    return SetArray<float>(index, count, data, "shader_set_uniform_f_array: Array too large for shader");
}

// count is the number of 4x4 matrices read from data. When the constant's row length is not 4, or
// data or count is unusable, it returns true without uploading.
bool Shader_SetUniformMatrix(int index, int count, const float* data)
{
    const ShaderConstant* c = ConstantAt(index);
    if (c == nullptr)
        return false;
    if (c->components != 4 || data == nullptr || count <= 0)
        return true;
    GR_Batch_Flush();
    g_GL.UniformMatrix4fv(c->location, count, GL_FALSE, data);
    return true;
}

// Looks the name up in the given handle's program, which need not be current, and returns the
// constant with the same location. The index is later used by ConstantAt against s_current.
int Shader_GetUniformIndex(int handle, const char* name)
{
    ShaderProgram* p = ShaderManager_Get(handle);
    if (p == nullptr || p->program < 0 || p->constants.empty() || name == nullptr)
        return -1;
    const GLint location = g_GL.GetUniformLocation(GLuint(p->program), name);
    for (size_t i = 0; i < p->constants.size(); i++)
        if (p->constants[i].location == location)
            return int(i);
    return -1;
}

// Returns the sampler's stage, which is also its list position. The program is not checked, so a
// destroyed record answers from its last list.
int Shader_GetSamplerIndex(int handle, const char* name)
{
    ShaderProgram* p = ShaderManager_Get(handle);
    if (p == nullptr || name == nullptr)
        return -1;
    for (const ShaderSampler& s : p->samplers)
        if (s.name == name)
            return s.stage;
    return -1;
}

// ---- preambles --------------------------------------------------------------

const char* const kVertexPrefix = "#version 120\n#define LOWPREC \n";
// Both prefixes select GLSL 1.20 and define LOWPREC and HIGHPREC as empty, so precision words in
// the shared source compile away. The vertex preamble declares the kl_Matrices, fog and u_LightEnv
// uniforms that Shader_Link looks up by name.
const char* const kFragmentPrefix = "#version 120\n#define HIGHPREC \n#define LOWPREC \n";

// Point lights light fully inside their range and not at all outside it
// (HARD_EDGED_POINT_LIGHTS); without the define they fade linearly to the
// range.
const char* const kVertexPreamble =
    "#define MATRIX_VIEW                    0\n"
    "#define MATRIX_PROJECTION              1\n"
    "#define MATRIX_WORLD                   2\n"
    "#define MATRIX_WORLD_VIEW              3\n"
    "#define MATRIX_WORLD_VIEW_PROJECTION   4\n"
    "#define MATRICES_MAX                   5\n"
    "uniform mat4 kl_Matrices[MATRICES_MAX];\n"
    "uniform bool kl_LightingEnabled;\n"
    "uniform bool kl_VS_FogEnabled;\n"
    "uniform float kl_FogStart;\n"
    "uniform float kl_RcpFogRange;\n"
    "#ifndef MAX_VS_LIGHTS\n"
    "#define MAX_VS_LIGHTS\t8\n"
    "#endif\n"
    "#define HARD_EDGED_POINT_LIGHTS\n"
    "struct LightEnv\n"
    "{\n"
    "\tvec4 ambientcol;\n"
    "\tvec4 m_dirLights_dir[MAX_VS_LIGHTS];\n"
    "\tvec4 m_dirLights_diffusecol[MAX_VS_LIGHTS];\n"
    "\tvec4 m_pointLights_posrange[MAX_VS_LIGHTS];\n"
    "\tvec4 m_pointLights_diffusecol[MAX_VS_LIGHTS];\n"
    "};\n"
    "uniform LightEnv u_LightEnv;\n"
    "float CalcFogFactor(vec4 pos)\n"
    "{\n"
    "#ifdef USE_FOG\n"
    "\t{\n"
    "\t\tvec4 viewpos = kl_Matrices[MATRIX_WORLD_VIEW] * pos;\n"
    "\t\tfloat fogfactor = ((viewpos.z - kl_FogStart) * kl_RcpFogRange);\n"
    "\t\treturn fogfactor;\n"
    "\t}\n"
    "#else // USE_FOG\n"
    "\t{\n"
    "\t\treturn 0.0;\n"
    "\t}\n"
    "#endif\t// USE_FOG\n"
    "}\n"
    "vec4 DoDirLight(vec3 ws_normal, vec4 dir, vec4 diffusecol)\n"
    "{\n"
    "\tfloat dotresult = dot(ws_normal, dir.xyz);\n"
    "\tdotresult = max(0.0, dotresult);\n"
    "\treturn dotresult * diffusecol;\n"
    "}\n"
    "vec4 DoPointLight(vec3 ws_pos, vec3 ws_normal, vec4 posrange, vec4 diffusecol)\n"
    "{\n"
    "\tvec3 diffvec = ws_pos - posrange.xyz;\n"
    "\tfloat veclen = length(diffvec);\n"
    "\tdiffvec /= veclen;\t// normalise\n"
    "#ifdef HARD_EDGED_POINT_LIGHTS\n"
    "\tfloat atten = veclen < posrange.w ? 1.0 : 0.0;\n"
    "#else\n"
    "\tfloat atten = clamp( (1.0 - (veclen / posrange.w)), 0.0, 1.0);\n"
    "#endif\n"
    "\tfloat dotresult = dot(ws_normal, diffvec);\n"
    "\tdotresult = max(0.0, dotresult);\n"
    "\treturn dotresult * atten * diffusecol;\n"
    "}\n"
    "vec4 DoLighting(vec4 vertexcolour, vec4 objectspacepos, vec3 objectspacenormal)\n"
    "{\n"
    "\t{\n"
    "\t\tvec4 objectspacenormal4 = vec4(objectspacenormal, 0.0);\n"
    "\t\tvec3 ws_normal;\n"
    "\t\tws_normal = (kl_Matrices[MATRIX_WORLD] * objectspacenormal4).xyz;\n"
    "\t\tws_normal = -normalize(ws_normal);\n"
    "\t\tvec3 ws_pos;\n"
    "\t\tws_pos = (kl_Matrices[MATRIX_WORLD] * objectspacepos).xyz;\n"
    "\t\tvec4 accumcol = vec4(0.0, 0.0, 0.0, 0.0);\n"
    "\t\tfor(int i = 0; i < MAX_VS_LIGHTS; i++)\n"
    "\t\t{\n"
    "\t\t\taccumcol += DoDirLight(ws_normal, u_LightEnv.m_dirLights_dir[i], u_LightEnv.m_dirLights_diffusecol[i]);\n"
    "\t\t}\n"
    "\t\tfor(int i = 0; i < MAX_VS_LIGHTS; i++)\n"
    "\t\t{\n"
    "\t\t\taccumcol += DoPointLight(ws_pos, ws_normal, u_LightEnv.m_pointLights_posrange[i], "
    "u_LightEnv.m_pointLights_diffusecol[i]);\n"
    "\t\t}\n"
    "\t\taccumcol *= vertexcolour;\n"
    "\t\taccumcol += u_LightEnv.ambientcol;\n"
    "\t\taccumcol = min(vec4(1.0, 1.0, 1.0, 1.0), accumcol);\n"
    "\t\taccumcol.a = vertexcolour.a;\n"
    "\t\treturn accumcol;\n"
    "\t}\n"
    "}\n";

// The fragment half of the built-in uniforms. DoAlphaTest discards a fragment whose alpha is at or
// below kl_AlphaRefValue, and DoFog mixes toward kl_FogColour by the clamped factor; each acts
// only when USE_ALPHATEST or USE_FOG is defined. With kl_FogStart 10 and kl_RcpFogRange 0.025,
// CalcFogFactor gives 0.5 at view depth 30, so the colour ends halfway to the fog colour.
const char* const kFragmentPreamble =
    "uniform sampler2D kl_BaseTexture;\n"
    "uniform bool kl_PS_FogEnabled;\n"
    "uniform LOWPREC vec4 kl_FogColour;\n"
    "uniform bool kl_AlphaTestEnabled;\n"
    "uniform LOWPREC float kl_AlphaRefValue;\n"
    "void DoAlphaTest(LOWPREC vec4 SrcColour)\n"
    "{\n"
    "#ifdef USE_ALPHATEST\n"
    "\t{\n"
    "\t\tif (SrcColour.a <= kl_AlphaRefValue)\n"
    "\t\t{\n"
    "\t\t\tdiscard;\n"
    "\t\t}\n"
    "\t}\n"
    "#endif // USE_ALPHATEST\n"
    "}\n"
    "LOWPREC vec4 DoFog(LOWPREC vec4 SrcColour, float fogval)\n"
    "{\n"
    "\tvec4 retCol;\n"
    "#ifdef USE_FOG\n"
    "\t{\n"
    "\t\tretCol.rgb = mix(SrcColour.rgb, kl_FogColour.rgb, clamp(fogval, 0.0, 1.0));\n"
    "\t\tretCol.a = SrcColour.a;\n"
    "\t}\n"
    "#else\t// USE_FOG\n"
    "\tretCol = SrcColour;\n"
    "#endif\t// USE_FOG\n"
    "\treturn retCol;\n"
    "}\n";
