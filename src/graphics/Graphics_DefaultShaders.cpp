/*
 * Builds the built-in GLSL programs, picks the program for each batch, and holds the
 * fixed-function light state. DefaultShader_CreateAll compiles four variant sets into
 * g_DefaultShaders, with each variant index turned into #define lines for fog, alpha test and, for
 * lit programs, the light-array size. GR_Batch_SelectProgram prefers the game's current shader,
 * otherwise chooses a default program by vertex layout and fixed state. It then binds the program,
 * uploads matrices, fog, alpha test and lights, and enables attribute arrays. It records those
 * arrays so GR_DisableAttribArrays can turn them off after the draw. The light setters edit
 * g_Lights and recount it, and the selector reads those counts.
 */
#include "graphics/Graphics_DefaultShaders.h"

#include <cstdio>

#include "graphics/GL_Functions.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_VertexFormat.h"
#include "graphics/Graphics_StateApplyM.h"
#include "graphics/ShaderManagerM.h"

// -1 marks a handle not yet created. The sets hold 4, 4, 16 and 4 variants, which is the order and
// sizes DefaultShader_CreateAll builds.
DefaultShaderSets g_DefaultShaders = {
    {-1, -1, -1, -1},
    {-1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1},
};
LightState g_Lights;

namespace {

// Attribute locations enabled by the last GR_Batch_SelectProgram; requests beyond 8 are ignored.
GLuint s_enabled[8];
int s_enabledCount = 0;

void EnableAttrib(GLint location)
{
    if (location < 0 || s_enabledCount >= 8)
        return;
    g_GL.EnableVertexAttribArray(GLuint(location));
    s_enabled[s_enabledCount++] = GLuint(location);
}

// Both tables are indexed by lightCountMax clamped to 0..8. Slot counts round up to 1, 2, 4 or 8,
// and the class is log2 of that count, matching MAX_VS_LIGHTS = 1 << class in the built source.
// For example, 3 lights give 4 slots and class 2.
constexpr int kSlotsUploaded[9] = {1, 1, 2, 4, 4, 8, 8, 8, 8};
constexpr int kLitClass[9] = {0, 0, 1, 2, 2, 3, 3, 3, 3};

void ColourToFloats(uint32_t colour, float* out)
{
    out[0] = float(colour & 0xFF) / 255.0f;
    out[1] = float((colour >> 8) & 0xFF) / 255.0f;
    out[2] = float((colour >> 16) & 0xFF) / 255.0f;
    // Alpha is always 1, whatever the colour's top byte holds.
    out[3] = 1.0f;
}

// Recounts the enabled lights of each kind; run by every setter, so a light
// redefined with another kind while enabled is counted by its new kind.
void Recount()
{
    int dir = 0, point = 0;
    for (int i = 0; i < 8; i++) {
        if ((g_Lights.enableMask >> i) & 1) {
            if (g_Lights.slots[i].kind == 1)
                point++;
            else
                dir++;
        }
    }
    g_Lights.dirCount = dir;
    g_Lights.pointCount = point;
    // Both kinds upload the same number of slots, so the larger count decides; 3 directional and 1
    // point light give 3, which uploads 4 of each.
    g_Lights.lightCountMax = dir > point ? dir : point;
}

void CreateSet(int* handles, int variants, const char* vertexBody, const char* fragmentBody, bool lit)
{
    // Only the first handle is checked, so a set that has started is never rebuilt until
    // DefaultShader_ResetHandles.
    if (handles[0] != -1)
        return;
    for (int v = 0; v < variants; v++) {
        const std::string vs = DefaultShader_BuildSource(v, kVertexPrefix, kVertexPreamble, vertexBody, lit);
        const std::string fs = DefaultShader_BuildSource(v, kFragmentPrefix, kFragmentPreamble, fragmentBody, lit);
        handles[v] = ShaderManager_Add(vs.c_str(), fs.c_str(), nullptr, nullptr, 0, nullptr);
    }
}

void UploadMatrices(ShaderProgram* p)
{
    // Matrices are re-sent only when the program's stored serial differs from MatrixSerial, which
    // is once per program per matrix change.
    if (p->uMatrices == -1 || p->matrixSerial == int64_t(MatrixSerial))
        return;
    g_GL.UniformMatrix4fv(p->uMatrices, MATRIX_COUNT, GL_FALSE, GR_Device_Matrices());
    p->matrixSerial = int64_t(MatrixSerial);
}

}  // namespace

// These bodies use CalcFogFactor, kl_Matrices, DoLighting, DoAlphaTest, DoFog and the precision
// macros without declaring them; the prefix or preamble placed ahead of them by
// DefaultShader_BuildSource has to supply these names.
const char* const kTexturedVertexBody =
    "attribute vec3 in_Position;\n"
    "attribute vec2 in_TextureCoord;\n"
    "attribute LOWPREC vec4 in_Colour;\n"
    "varying vec2 v_vTexcoord;\n"
    "varying LOWPREC vec4 v_vColour;\n"
    "varying float v_fFog;\n"
    "void main()\n"
    "{\n"
    "\tvec4 objectspacepos = vec4(in_Position, 1.0);\n"
    "\tfloat fogfactor = CalcFogFactor(objectspacepos);\n"
    "\tvec4 pos = kl_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * objectspacepos;\n"
    "\tgl_Position = pos;\n"
    "\tgl_PointSize = 1.0;\n"
    "\tv_vColour = in_Colour;\n"
    "\tv_vTexcoord = in_TextureCoord;\n"
    "\tv_fFog = fogfactor;\n"
    "}\n";

// Same as the textured vertex body, except for the normal attribute and the colour passed through
// DoLighting.
const char* const kLitVertexBody =
    "attribute vec3 in_Position;\n"
    "attribute vec3 in_Normal;\n"
    "attribute vec2 in_TextureCoord;\n"
    "attribute LOWPREC vec4 in_Colour;\n"
    "varying vec2 v_vTexcoord;\n"
    "varying LOWPREC vec4 v_vColour;\n"
    "varying float v_fFog;\n"
    "void main()\n"
    "{\n"
    "\tvec4 objectspacepos = vec4(in_Position, 1.0);\n"
    "\tfloat fogfactor = CalcFogFactor(objectspacepos);\n"
    "\tvec4 pos = kl_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * objectspacepos;\n"
    "\tgl_Position = pos;\n"
    "\tgl_PointSize = 1.0;\n"
    "\tv_vColour = DoLighting(in_Colour, objectspacepos, in_Normal);\n"
    "\tv_vTexcoord = in_TextureCoord;\n"
    "\tv_fFog = fogfactor;\n"
    "}\n";

const char* const kColourVertexBody =
    "attribute vec3 in_Position;\n"
    "attribute LOWPREC vec4 in_Colour;\n"
    "varying LOWPREC vec4 v_vColour;\n"
    "varying float v_fFog;\n"
    "void main()\n"
    "{\n"
    "\tvec4 objectspacepos = vec4(in_Position, 1.0);\n"
    "\tfloat fogfactor = CalcFogFactor(objectspacepos);\n"
    "\tvec4 pos = kl_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * objectspacepos;\n"
    "\tgl_Position = pos;\n"
    "\tgl_PointSize = 1.0;\n"
    "\tv_vColour = in_Colour;\n"
    "\tv_fFog = fogfactor;\n"
    "}\n";

// The texel is multiplied by the vertex colour; the alpha test runs on that product before fog is
// mixed in.
const char* const kTexturedFragmentBody =
    "varying HIGHPREC vec2 v_vTexcoord;\n"
    "varying LOWPREC vec4 v_vColour;\n"
    "varying float v_fFog;\n"
    "void main()\n"
    "{\n"
    "\tLOWPREC vec4 vertColour = v_vColour;\n"
    "\tLOWPREC vec4 texelColour = texture2D( kl_BaseTexture, v_vTexcoord );\n"
    "\tLOWPREC vec4 combinedColour = vertColour * texelColour;\n"
    "\tDoAlphaTest(combinedColour);\n"
    "\tcombinedColour = DoFog(combinedColour, v_fFog);\n"
    "\tgl_FragColor = combinedColour;\n"
    "}\n";

const char* const kColourFragmentBody =
    "varying LOWPREC vec4 v_vColour;\n"
    "varying float v_fFog;\n"
    "void main()\n"
    "{\n"
    "\tLOWPREC vec4 combinedColour = v_vColour;\n"
    "\tDoAlphaTest(combinedColour);\n"
    "\tcombinedColour = DoFog(combinedColour, v_fFog);\n"
    "\tgl_FragColor = combinedColour;\n"
    "}\n";

// The defines have to come before the preamble so it can test them. The variant bits are: 1 for
// fog, 2 for alpha test and bits 2..3 for the lit light class. Variant 13 with lit set gives fog,
// no alpha test and MAX_VS_LIGHTS 8.
std::string DefaultShader_BuildSource(int variant, const char* prefix, const char* preamble, const char* body, bool lit)
{
    std::string s = prefix;
    if (variant & 1)
        s += "#define USE_FOG\n";
    if (variant & 2)
        s += "#define USE_ALPHATEST\n";
    if (lit) {
        char line[48];
        std::snprintf(line, sizeof line, "%s%d\n", "#define MAX_VS_LIGHTS ", 1 << ((variant >> 2) & 3));
        s += line;
    }
    s += preamble;
    s += body;
    return s;
}

void DefaultShader_CreateAll()
{
    CreateSet(g_DefaultShaders.textured, 4, kTexturedVertexBody, kTexturedFragmentBody, false);
    // Built from the same sources as the textured set but held under separate handles.
    CreateSet(g_DefaultShaders.texturedNormals, 4, kTexturedVertexBody, kTexturedFragmentBody, false);
    CreateSet(g_DefaultShaders.lit, 16, kLitVertexBody, kTexturedFragmentBody, true);
    CreateSet(g_DefaultShaders.colourOnly, 4, kColourVertexBody, kColourFragmentBody, false);
}

// The handles are only forgotten, not deleted, so the next DefaultShader_CreateAll builds every
// set again.
void DefaultShader_ResetHandles()
{
    for (int& h : g_DefaultShaders.textured) h = -1;
    for (int& h : g_DefaultShaders.texturedNormals) h = -1;
    for (int& h : g_DefaultShaders.lit) h = -1;
    for (int& h : g_DefaultShaders.colourOnly) h = -1;
}

// Mask bits: 1 position, 2 colour, 4 texture coordinate, 8 normal, matching the attributes
// GR_Batch_SelectProgram enables. Layouts 16 and 24 give 3 and 7. Formats with the id bit are read
// from their element usages, and an unknown format gives 0. Any other layout gives all four bits.
int GR_LayoutAttributeMask(int layout)
{
    if (layout == 16)
        return 3;
    if (layout == 24)
        return 7;
    if ((layout & kVertexFormatIdBit) != 0) {
        const VertexFormat* f = VertexFormat_Get(layout);
        if (f == nullptr)
            return 0;
        int mask = 0;
        for (int i = 0; i < f->elementCount; i++) {
            switch (f->elements[i].usage) {
            case 1: mask |= 1; break;
            case 2: mask |= 2; break;
            case 3: mask |= 8; break;
            case 4: mask |= 4; break;
            default: break;
            }
        }
        return mask;
    }
    return 15;
}

int GR_LightSlotsUploaded(int lightCountMax)
{
    // Negative counts act as 0 and counts above 8 act as 8, so the table index always stays in
    // range.
    if (lightCountMax < 0)
        lightCountMax = 0;
    return kSlotsUploaded[lightCountMax > 8 ? 8 : lightCountMax];
}

int GR_LightClass(int lightCountMax)
{
    if (lightCountMax < 0)
        lightCountMax = 0;
    return kLitClass[lightCountMax > 8 ? 8 : lightCountMax];
}

ShaderProgram* GR_Batch_SelectProgram(int layout)
{
    // Only the record is reset here; turning arrays off is left to GR_DisableAttribArrays after
    // the previous draw.
    s_enabledCount = 0;
    const int mask = GR_LayoutAttributeMask(layout);
    const GR_FixedState& fs = g_FixedState;
    ShaderProgram* p = nullptr;
    bool lit = false;
    int slotCount = 0;
    ShaderProgram* game = ShaderManager_Get(ShaderManager_Current());
    // The game's current shader always takes precedence; if it has no program the call returns
    // null instead of using a default.
    if (game != nullptr) {
        if (game->program < 0)
            return nullptr;
        p = game;
    } else {
        // Fog and alpha test pick the variant within a set; with both on, v = 3. Layout 24 then
        // selects textured[3].
        const int v = (fs.fogEnabled ? 1 : 0) | (fs.alphaTestEnabled ? 2 : 0);
        int handle = -1;
        if (mask == 15 && fs.lightingEnabled) {
            handle = g_DefaultShaders.lit[GR_LightClass(g_Lights.lightCountMax) * 4 + v];
            lit = true;
            slotCount = GR_LightSlotsUploaded(g_Lights.lightCountMax);
        } else if (mask == 15) {
            handle = g_DefaultShaders.texturedNormals[v];
        } else if (mask == 7) {
            handle = g_DefaultShaders.textured[v];
        } else if (mask == 3) {
            handle = g_DefaultShaders.colourOnly[v];
        } else {
            // Masks other than 3, 7 and 15 (including 0 from an unknown format) have no default
            // program.
            return nullptr;
        }
        p = ShaderManager_Get(handle);
        if (p == nullptr || p->program < 0)
            return nullptr;
    }
    ShaderManager_UseProgram(GLuint(p->program));
    UploadMatrices(p);
    if (fs.fogEnabled)
        Shader_UploadFog(p);
    if (fs.alphaTestEnabled) {
        if (p->uAlphaTestEnabled != -1)
            g_GL.Uniform1i(p->uAlphaTestEnabled, 1);
        if (p->uAlphaRefValue != -1)
            g_GL.Uniform1f(p->uAlphaRefValue, float(fs.alphaRef) / 255.0f);
    }
    if (lit)
        Shader_UploadLights(p, slotCount);

    // Custom formats with named attributes enable each location whose usage and ordinal match an
    // element of the format. They return before the fixed attribute enables below.
    if ((layout & kVertexFormatIdBit) != 0 && !p->namedLocation.empty()) {
        const VertexFormat* f = VertexFormat_Get(layout);
        for (size_t a = 0; a < p->namedLocation.size(); a++) {
            if (p->namedLocation[a] < 0 || f == nullptr)
                continue;
            for (int e = 0; e < f->elementCount; e++) {
                if (f->elements[e].usage == p->namedUsage[a] && f->gl[e].ordinal == p->namedOrdinal[a]) {
                    EnableAttrib(p->namedLocation[a]);
                    break;
                }
            }
        }
        return p;
    }
    if (mask & 1)
        EnableAttrib(p->attrPosition);
    if (mask & 8)
        EnableAttrib(p->attrNormal);
    if (mask & 2)
        EnableAttrib(p->attrColour);
    if (mask & 4)
        EnableAttrib(p->attrTexCoord);
    return p;
}

void GR_DisableAttribArrays()
{
    for (int i = 0; i < s_enabledCount; i++)
        g_GL.DisableVertexAttribArray(s_enabled[i]);
    s_enabledCount = 0;
}

void Shader_UploadFog(ShaderProgram* p)
{
    const GR_FixedState& fs = g_FixedState;
    if (p->uVSFogEnabled != -1)
        g_GL.Uniform1i(p->uVSFogEnabled, fs.fogEnabled ? 1 : 0);
    if (p->uPSFogEnabled != -1)
        g_GL.Uniform1i(p->uPSFogEnabled, fs.fogEnabled ? 1 : 0);
    if (p->uFogStart != -1)
        g_GL.Uniform1f(p->uFogStart, fs.fogStart);
    if (p->uRcpFogRange != -1) {
        const float range = fs.fogEnd - fs.fogStart;
        // A zero or negative fog range uploads 1 instead of dividing; fogStart 100 and fogEnd 300
        // upload 0.005.
        g_GL.Uniform1f(p->uRcpFogRange, range > 0.0f ? 1.0f / range : 1.0f);
    }
    if (p->uFogColour != -1)
        g_GL.Uniform4fv(p->uFogColour, 1, fs.fogColour);
}

void Shader_UploadLights(ShaderProgram* p, int n)
{
    // The slot count is kept within 0..8, the size of the local arrays.
    if (n < 0)
        n = 0;
    if (n > 8)
        n = 8;
    float dirDir[8][4], dirCol[8][4], ptPos[8][4], ptCol[8][4];
    int nd = 0, np = 0;
    // Enabled lights fill their kind's array in slot order; e.g. with n = 4, lights 0 and 2
    // directional and 5 point fill directional entries 0..1 and point entry 0.
    for (int i = 0; i < 8; i++) {
        if (((g_Lights.enableMask >> i) & 1) == 0)
            continue;
        const LightSlot& s = g_Lights.slots[i];
        float(*pos)[4] = s.kind == 1 ? ptPos : dirDir;
        float(*col)[4] = s.kind == 1 ? ptCol : dirCol;
        int& k = s.kind == 1 ? np : nd;
        if (k >= n)
            continue;  // more lights of this kind than the program has room for
        pos[k][0] = s.position[0];
        pos[k][1] = s.position[1];
        pos[k][2] = s.position[2];
        pos[k][3] = s.w;
        for (int c = 0; c < 4; c++)
            col[k][c] = s.colour[c];
        k++;
    }
    // Unused entries get direction (0, 1, 0) and zero colour so they add no light, and every one
    // of the n uploaded entries is set.
    for (; nd < n; nd++) {
        dirDir[nd][0] = 0.0f; dirDir[nd][1] = 1.0f; dirDir[nd][2] = 0.0f; dirDir[nd][3] = 1.0f;
        dirCol[nd][0] = dirCol[nd][1] = dirCol[nd][2] = dirCol[nd][3] = 0.0f;
    }
    for (; np < n; np++) {
        ptPos[np][0] = 0.0f; ptPos[np][1] = 1.0f; ptPos[np][2] = 0.0f; ptPos[np][3] = 1.0f;
        ptCol[np][0] = ptCol[np][1] = ptCol[np][2] = ptCol[np][3] = 0.0f;
    }
    // Ambient is uploaded even when no light slots are.
    if (p->uAmbient != -1)
        g_GL.Uniform4fv(p->uAmbient, 1, g_Lights.ambient);
    if (n == 0)
        return;
    if (p->uDirLightsDir != -1)
        g_GL.Uniform4fv(p->uDirLightsDir, n, &dirDir[0][0]);
    if (p->uDirLightsColour != -1)
        g_GL.Uniform4fv(p->uDirLightsColour, n, &dirCol[0][0]);
    if (p->uPointLightsPosRange != -1)
        g_GL.Uniform4fv(p->uPointLightsPosRange, n, &ptPos[0][0]);
    if (p->uPointLightsColour != -1)
        g_GL.Uniform4fv(p->uPointLightsColour, n, &ptCol[0][0]);
}

void GR_Light_SetAmbient(uint32_t colour)
{
    ColourToFloats(colour, g_Lights.ambient);
}

void GR_Light_SetDirectional(int slot, uint32_t colour, float x, float y, float z)
{
    // The slot index wraps with & 7, so slot 9 writes slot 1.
    LightSlot& s = g_Lights.slots[slot & 7];
    ColourToFloats(colour, s.colour);
    s.position[0] = x;
    s.position[1] = y;
    s.position[2] = z;
    s.position[3] = 0.0f;
    s.w = 1000000.0f;
    s.kind = 0;
    Recount();
}

void GR_Light_SetPoint(int slot, uint32_t colour, float x, float y, float z, float range)
{
    LightSlot& s = g_Lights.slots[slot & 7];
    ColourToFloats(colour, s.colour);
    s.position[0] = x;
    s.position[1] = y;
    s.position[2] = z;
    s.position[3] = 1.0f;
    // A zero or negative range becomes 0.001.
    s.w = range > 0.0f ? range : 0.001f;
    s.kind = 1;
    Recount();
}

void GR_Light_Enable(int slot, bool on)
{
    // Only the mask changes; enabling a slot that was never defined uses whatever its LightSlot
    // already holds.
    const uint32_t bit = 1u << (slot & 7);
    if (on)
        g_Lights.enableMask |= bit;
    else
        g_Lights.enableMask &= ~bit;
    Recount();
}

void GR_Light_Reset()
{
    // Replaces the whole light state, including the enable mask and counts, with a
    // default-constructed LightState.
    g_Lights = LightState();
}
