// Writes the seed corpus of the script-run fuzz target: for each game and
// each run loop (the stream, the debugger's), its index byte (the loop in its
// top bit) followed by main's own bytecode (sound code the fuzzer then
// damages).
#include <cstdio>
#include <string>
#include <vector>

#include "ScriptRunGames.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> texts = script_fuzz::GameTexts();
    for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<uint8_t> file;
        size_t start = 0;
        size_t length = 0;
        if (!script_fuzz::BuildGame(texts[i], file, &start, &length)) {
            fprintf(stderr, "game %zu does not build\n", i);
            return 1;
        }
        for (const uint8_t loop : {uint8_t(0), uint8_t(0x80)}) {
            std::vector<uint8_t> seed;
            seed.push_back(uint8_t(i | loop));
            seed.insert(seed.end(), file.begin() + long(start), file.begin() + long(start + length));
            const std::string path =
                std::string(argv[1]) + "/seed-" + std::to_string(i) + (loop != 0 ? "-debugger" : "");
            FILE* out = fopen(path.c_str(), "wb");
            if (out == nullptr || fwrite(seed.data(), 1, seed.size(), out) != seed.size()) {
                fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            fclose(out);
        }
    }
    return 0;
}
