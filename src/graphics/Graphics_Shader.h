// The game's shaders: the table read from the SHDR chunk, the current and
// pending game shader, and the shader built-ins (with texture_set_stage and
// the texel-size queries, which share their family).
//
// Each entry keeps pointers into the game data file (name, source texts,
// attribute names, the extra block), so the table lives no longer than the
// loaded image: it is emptied at game end and when the chunk is read again.
// An entry's GLSL pair is linked through the shader manager when the chunk is
// read; without a graphics device (headless) entries stay unlinked.
//
// Switching: shader_set makes an entry pending and, when that changes the
// current one, applies it at once (Shader_ApplyCurrent): the batch is
// flushed, the manager is asked for the entry's program, the base stage the
// batch binds its texture on becomes the entry's kl_BaseTexture stage (-1:
// the entry has none and the flush binds nothing; 0 without a game shader),
// and the lights and matrices are uploaded. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformTexture;

struct ShaderExtraBlock {
    uint32_t count = 0;
    const uint8_t* data[6] = {};
    uint32_t sizes[4] = {};
};

struct ShaderEntry {
    int32_t index = 0;
    const char* name = nullptr;
    uint32_t kind = 0;
    // Slot 2 is the GLSL vertex text, slot 3 the GLSL fragment text; the
    // others serve other back ends and are kept unused.
    const char* texts[8] = {};
    ShaderExtraBlock extra;
    char* error = nullptr;  // KILN_ALLOC'd; null while usable
    int fragmentFailed = 0;
    int32_t attributeCount = 0;
    const char** attributes = nullptr;  // KILN_ALLOC'd array of pointers into the file
    int program = -1;
    int baseStage = -1;
    int cMatrices = -1, cLightsDirection = -1, cLightsPosRange = -1, cLightsColour = -1, cAmbient = -1,
        cLightingEnabled = -1;
};

// Reads the SHDR chunk: every offset and count is checked against the file
// (each text must end with its 0 inside the file). A bad chunk leaves the
// table empty and answers false with *error set.
bool Shader_ReadChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                      const char** error);
bool Shader_Load(ShaderEntry* entry);
// Frees every entry (game end); the current shader becomes none.
void Shader_FreeAll();

int32_t Shader_Count();
ShaderEntry* Shader_GetByIndex(int32_t index);
bool Shader_Exists(int32_t index);
int32_t Shader_FindByName(const char* name);
const char* Shader_GetName(int32_t index);

void Shader_SetPending(ShaderEntry* entry);
void Shader_ApplyCurrent();
// The pending entry's index, -1 for none.
int32_t Shader_CurrentIndex();
// The cores of shader_set (false for an invalid index, nothing changed) and
// shader_reset; room and layer drawing use them.
bool Shader_Set(int32_t index);
void Shader_Reset();

// A texture argument: a ready texture id, -1 (the default texture, null), or
// a known page entry whose texture is ready. False when nothing can be bound
// (a texture that is not ready, an unknown value).
bool Shader_TextureArg(int64_t value, PlatformTexture** out);

void Shader_RegisterBuiltins();
