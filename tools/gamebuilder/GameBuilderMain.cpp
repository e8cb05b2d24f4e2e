// gamebuilder: builds a game data file from its text, or dumps one to text.
//
//   gamebuilder build <input.txt> <output.unx>
//       (also writes <output>.vxdebug, the debug companion, when the text
//       gives sources or line tables)
//   gamebuilder dump <input.unx> [<output.txt>]
//       (with <input>.vxdebug when it exists beside the input)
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
        if (!GameBuilder_Build(std::string(input.begin(), input.end()), file, errors, &companion)) {
            for (const GameBuilderError& e : errors)
                fprintf(stderr, "%s:%d: %s\n", args[1], e.line, e.message.c_str());
            return 1;
        }
        if (!WriteAll(args[2], file.data(), file.size()))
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
        if (args.size() == 3)
            return WriteAll(args[2], text.data(), text.size()) ? 0 : 1;
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    return Usage();
}
