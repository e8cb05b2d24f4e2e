// The SHDR chunk of the game builder: its statements, its layout and its dump.
//
//   shader sh_tint kind 1       an SHDR entry (index = order of shader
//                               statements); kind: the type word's low 31 bits
//     vertex "text"             the GLSL vertex text (source slot 3)
//     vertex file "tint.vsh"    ... or a file's contents
//     fragment "text"           the GLSL fragment text (slot 4), also "file"
//     text 1 "text"             another back end's text, slot 1..8
//     attribute "in_Position"   an attribute name, in order
//     extra 1 0 0 0 0 0 0 0 0   the extra block (sets bit 31 of the type
//                               word): its count, then its words as given
//                               (8 for count 1, 11 for count 2 and above)
//   end
//   shader-empty                an SHDR offset of 0
//
//   effectdef fx_name "json text"   a FEDS entry: a layer effect's name and its
//                               JSON definition (FEDS follows SHDR)
//
// Every text is a STRG text. SHDR follows TAGS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct GameShaderDef {
    int line = 0;
    bool empty = false;
    std::string name;
    uint32_t kind = 1;
    bool hasText[8] = {};
    std::string texts[8];
    std::vector<std::string> attributes;
    bool hasExtra = false;
    std::vector<uint32_t> extra;  // the count, then the words
};

// The header line ("shader NAME [kind K]"); false with why.
bool GameShaders_Header(const std::vector<std::string>& words, GameShaderDef& s, std::string& why);
// One statement of the block; false with why.
bool GameShaders_Line(const std::vector<std::string>& words, const std::vector<bool>& quoted, GameShaderDef& s,
                      std::string& why);
void GameShaders_Strings(const std::vector<GameShaderDef>& shaders, const std::function<void(const std::string&)>& str);
void GameShaders_Layout(const std::vector<GameShaderDef>& shaders, std::vector<uint8_t>& file,
                        const std::function<uint32_t(const std::string&)>& name);
// The chunk back to text; false with why.
bool GameShaders_Dump(const uint8_t* d, size_t n, size_t payload, size_t size, std::string& out, std::string& why);

struct GameEffectDef {
    int line = 0;
    std::string name;
    std::string json;
};

void GameEffects_Strings(const std::vector<GameEffectDef>& defs, const std::function<void(const std::string&)>& str);
void GameEffects_Layout(const std::vector<GameEffectDef>& defs, std::vector<uint8_t>& file,
                        const std::function<uint32_t(const std::string&)>& name);
// The FEDS chunk back to text; false with why.
bool GameEffects_Dump(const uint8_t* d, size_t n, size_t payload, size_t size, std::string& out, std::string& why);
