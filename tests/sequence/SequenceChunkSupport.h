// Helpers of the chunk tests of the sequence subsystem: a builder game with
// a header of the layered format, the payload of a chunk by tag, a word
// patched into a file, and a real run of runscript on a game.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/Support_Bytes.h"

namespace sequence_test {

inline std::vector<uint8_t> BuildGame(const std::string& code, const std::string& body)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    EXPECT_TRUE(GameBuilder_Build("header\n version 17\n major 2\nend\n" + code + body, file, errors))
        << errors[0].line << ": " << errors[0].message;
    return file;
}

// The payload position of the first chunk with the tag (0 when none).
inline size_t ChunkPayload(const std::vector<uint8_t>& file, const char* tag)
{
    for (size_t at = 8; at + 8 <= file.size();) {
        if (memcmp(file.data() + at, tag, 4) == 0)
            return at + 8;
        at += 8 + Bytes_LoadU32(file.data() + at + 4);
    }
    return 0;
}

inline void PatchWord(std::vector<uint8_t>& file, size_t at, uint32_t word)
{
    memcpy(file.data() + at, &word, 4);
}

// Runs runscript on the game (its script "main"); the exit status, and the
// output in *output. tag keeps parallel runs' files apart.
inline int RunScriptGame(const std::vector<uint8_t>& file, const std::string& tag, std::string* output)
{
    const std::string base = ::testing::TempDir() + "kiln_seq_" + tag + "_" + std::to_string(getpid());
    const std::string game = base + ".unx", out = base + ".txt";
    {
        std::ofstream g(game, std::ios::binary);
        g.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    const int status = std::system((std::string(RUNSCRIPT_PATH) + " " + game + " main >" + out + " 2>&1").c_str());
    std::ifstream o(out);
    std::stringstream text;
    text << o.rdbuf();
    *output = text.str();
    std::remove(game.c_str());
    std::remove(out.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace sequence_test
