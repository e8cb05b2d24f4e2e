// Builder text of a filter effect for the window tests: an SHDR shader
// named "<name>_shader" with the runner's vertex stage (v_uv the texture
// coordinate) and the given fragment body, and the effect's FEDS entry, a
// filter whose definition lists the given parameters (JSON objects joined
// by commas, with their quotes escaped for the builder's string).
#pragma once

#include <string>

#include "Kasm_Syntax.h"
#include "graphics/ShaderManagerM.h"

namespace filter_effect {

inline std::string FilterShader(const std::string& name, const std::string& fragment,
                                const std::string& parameters = "")
{
    const std::string vertex = std::string(kVertexPrefix) + kVertexPreamble +
                               "attribute vec3 in_Position;\nattribute vec4 in_Colour;\n"
                               "attribute vec2 in_TextureCoord;\nvarying vec2 v_uv;\n"
                               "void main()\n{\n"
                               "    gl_Position = kl_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * vec4(in_Position, 1.0);\n"
                               "    v_uv = in_TextureCoord;\n}\n";
    const auto q = [](const std::string& s) { return kasm::QuoteString(s); };
    return "shader " + name + "_shader kind 1\n vertex " + q(vertex) + "\n fragment " +
           q(std::string(kFragmentPrefix) + kFragmentPreamble + "varying vec2 v_uv;\n" + fragment) +
           "\n attribute \"in_Position\"\n attribute \"in_Colour\"\n attribute \"in_TextureCoord\"\nend\n"
           "effectdef " + name + " \"{\\\"name\\\":\\\"" + name + "\\\",\\\"type\\\":\\\"filter\\\"" +
           (parameters.empty() ? "" : ",\\\"parameters\\\":[" + parameters + "]") + "}\"\n";
}

} // namespace filter_effect
