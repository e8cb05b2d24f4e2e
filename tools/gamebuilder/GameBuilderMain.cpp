// gamebuilder: builds a game data file from its text, or dumps one to text.
//
//   gamebuilder build <input.txt> <output.unx>
//       (also writes <output>.vxdebug, the debug companion, when the text
//       gives sources or line tables)
//       (and "audiogroup<N>.dat" beside the output for each audio group
//       whose side file the text gives; relative names of the files the
//       text reads are taken from the text's directory)
//   gamebuilder dump <input.unx> [<output.txt>]
//       (with <input>.vxdebug when it exists beside the input, and the
//       side files of the game's audio groups found beside it)
//
// Errors name the file (and the line for text); the exit status is 0 on
// success, 1 on bad input, 2 on bad usage.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Audio.h"
#include "Tool_Files.h"
#include "foundation/MemoryManager.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: gamebuilder build <input.txt> <output>\n"
            "       gamebuilder dump <input> [<output.txt>]\n");
    return 2;
}

bool ReadAll(const char* path, std::vector<uint8_t>& data) { return Tool_ReadAll("gamebuilder", path, data); }

bool WriteAll(const char* path, const void* data, size_t size) { return Tool_WriteAll("gamebuilder", path, data, size); }

// The statements of the audio groups' side files beside the game: one for
// each group the text names (group 0 has none).
bool DumpGroupFiles(const char* gamePath, std::string& text)
{
    int32_t groups = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text.compare(at, 11, "audiogroup ") == 0 || text.compare(at, 17, "audiogroup-empty\n") == 0)
            ++groups;
        if (text.find('\n', at) == std::string::npos)
            break;
    }
    for (int32_t g = 1; g < groups; ++g) {
        const std::string path = GameBuilder_GroupFilePath(gamePath, g);
        if (access(path.c_str(), F_OK) != 0)
            continue;
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ReadAll(path.c_str(), bytes))
            return false;
        if (!GameAudio_DumpGroupFile(g, bytes.data(), bytes.size(), text, error)) {
            fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    MemoryManager_Init();
    std::vector<const char*> args(argv + 1, argv + argc);
    if (args.empty())
        return Usage();
    std::string command = args[0];
    std::vector<uint8_t> input;

    if (command == "build" && args.size() == 3) {
        if (!ReadAll(args[1], input))
            return 1;
        std::vector<uint8_t> file, companion;
        std::vector<GameBuilderError> errors;
        // Files the text names are found beside the text.
        const std::string textPath = args[1];
        const size_t slash = textPath.rfind('/');
        const std::string base = slash == std::string::npos ? "." : slash == 0 ? "/" : textPath.substr(0, slash);
        if (!GameBuilder_Build(std::string(input.begin(), input.end()), file, errors, &companion, base)) {
            for (const GameBuilderError& e : errors)
                fprintf(stderr, "%s:%d: %s\n", args[1], e.line, e.message.c_str());
            return 1;
        }
        if (!WriteAll(args[2], file.data(), file.size()))
            return 1;
        GameGroupFiles groupFiles;
        GameBuilder_BuildGroupFiles(std::string(input.begin(), input.end()), groupFiles, errors, base);
        for (const auto& [group, bytes] : groupFiles)
            if (!WriteAll(GameBuilder_GroupFilePath(args[2], group).c_str(), bytes.data(), bytes.size()))
                return 1;
        if (companion.empty())
            return 0;
        const std::string path = GameBuilder_CompanionPath(args[2]);
        return WriteAll(path.c_str(), companion.data(), companion.size()) ? 0 : 1;
    }
    if (command == "dump" && (args.size() == 2 || args.size() == 3)) {
        if (!ReadAll(args[1], input))
            return 1;
        std::string text, error;
        // The companion beside the file is dumped with it.
        std::vector<uint8_t> companion;
        const std::string companionPath = GameBuilder_CompanionPath(args[1]);
        const bool withCompanion = access(companionPath.c_str(), F_OK) == 0;
        if (withCompanion && !ReadAll(companionPath.c_str(), companion))
            return 1;
        if (withCompanion ? !GameBuilder_DumpWithCompanion(input.data(), input.size(), companion.data(),
                                                           companion.size(), text, error)
                          : !GameBuilder_Dump(input.data(), input.size(), text, error)) {
            fprintf(stderr, "%s: %s\n", args[1], error.c_str());
            return 1;
        }
        if (!DumpGroupFiles(args[1], text))
            return 1;
        if (args.size() == 3)
            return WriteAll(args[2], text.data(), text.size()) ? 0 : 1;
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    return Usage();
}
