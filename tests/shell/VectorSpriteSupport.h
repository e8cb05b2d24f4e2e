// A vector sprite body for the window tests' builder games: the raster word
// 0, then a block of one shape item, a cyan 16 x 16 square shown by the one
// object of the one frame, written by the sprite tests' block writer
// (VECTOR_BLOCK_PY) through files in dir named by the process. Empty when the writer fails.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vector_sprite {

inline std::string SquareBody(const std::string& dir)
{
    const std::string json =
        R"({"items": [{"type": 1, "id": 1, "subshapes": [{"fills": [{"type": 1, "colour": 4294967040}],)"
        R"( "lines": [], "sets": [{"header": [0, 0, -1], "arrays": [[0, 0, 320, 0, 320, 320, 0, 320], [],)"
        R"( [0, 1, 2, 0, 2, 3]]}]}]}],)"
        R"( "timeline": {"bounds": [0, 16, 0, 16], "frames": [{"bounds": [0, 16, 0, 16],)"
        R"( "objects": [{"words": [1, 0, 1, 0, 256, 256, 256, 256, 0, 0, 0, 0]}]}]}})";
    // Named by the process, so tests running side by side keep apart.
    const std::string base = dir + "/vector_" + std::to_string(getpid());
    const std::string in = base + ".json", out = base + ".bin";
    std::ofstream(in) << json;
    const bool written =
        std::system(("/usr/bin/python3 " VECTOR_BLOCK_PY " block < '" + in + "' > '" + out + "'").c_str()) == 0;
    std::stringstream bytes;
    bytes << std::ifstream(out, std::ios::binary).rdbuf();
    std::remove(in.c_str());
    std::remove(out.c_str());
    return written ? std::string(4, '\0') + bytes.str() : "";
}

} // namespace vector_sprite
